// The SMTP transport of one account: a pool of authenticated sessions to one
// server. Each send takes a session of its own (at most `max_connections` at
// once, later sends wait in arrival order); a session kept idle is checked
// with NOOP before it is used again and closed after smtp_pool_idle by a timer
// of the transport's own. The transport ends, with its sessions and its timer,
// when the last handle to it is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "smtp/connection.hpp"

namespace velto::runtime {
class AsyncSemaphore;
}

namespace velto::smtp {

inline constexpr std::size_t kDefaultMaxConnections = 10;

class Transport {
 public:
  struct Shared;  // the idle list and its timer, shared with the timer's task

  // `ex` is the io_context's executor: sessions connect on it and the idle
  // timer runs on a strand made from it.
  static std::shared_ptr<Transport> create(asio::any_io_executor ex, ServerSettings settings,
                                           std::size_t max_connections = kDefaultMaxConnections);
  // Closes the idle sessions at once and stops the idle timer. Sessions in use
  // are closed when their sends end.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One message on a session of its own: the newest idle session that answers
  // NOOP, else a new one (Connection::open). Every network step is bounded by
  // Durations::smtp_step. The session goes back to the idle list when the
  // exchange left it clean; errors are the Connection's texts. `message` is
  // borrowed until the await ends. Call from a coroutine on a strand.
  asio::awaitable<Result<void>> send(Envelope envelope, std::string_view message);

  // Sessions idle right now; sessions opened since the transport was made.
  [[nodiscard]] std::size_t idle_count() const;
  [[nodiscard]] std::size_t opened_count() const { return opened_.load(); }

  struct Private;
  Transport(Private, asio::any_io_executor ex, ServerSettings settings, std::size_t max_connections);

 private:
  asio::awaitable<Result<std::unique_ptr<Connection>>> checkout();
  void give_back(std::unique_ptr<Connection> connection);

  asio::any_io_executor ex_;
  const ServerSettings settings_;
  std::shared_ptr<runtime::AsyncSemaphore> permits_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::size_t> opened_{0};
};

}  // namespace velto::smtp
