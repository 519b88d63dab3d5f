// The loopback listener of a sign-in flow and the flow task around it.
//
// Everything of one flow (the accept loop, each connection, the waiting
// task) runs on the listener's strand, so the shared Gate below needs no
// lock.
#include "auth/listener.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>

#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"

namespace velto::auth {
namespace {

using asio::ip::tcp;

// What the accept loop, the connections and the waiting task share.
struct Gate {
  Gate(tcp::acceptor listener, std::string expected, std::chrono::milliseconds per_connection)
      : acceptor(std::move(listener)),
        state(std::move(expected)),
        wake(acceptor.get_executor()),
        connection_limit(per_connection) {}

  tcp::acceptor acceptor;
  std::string state;
  asio::steady_timer wake;  // expires at the end of the sign-in wait; cancelled to wake the task early
  std::chrono::milliseconds connection_limit;
  std::optional<CallbackParams> decided;
  std::optional<std::string> accept_error;
  bool finished = false;                  // the task has stopped waiting
  std::unordered_set<tcp::socket*> open;  // connections still being served, dropped when the task stops waiting
};

void report_escaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fmt::print(stderr, "[oauth] listener task failed: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "[oauth] listener task failed\n");
  }
}

// Reads until the request line is complete, the peer has finished sending,
// or kCallbackReadLimit bytes have arrived. Nothing on a read failure.
asio::awaitable<std::optional<std::string>> read_request_head(std::shared_ptr<tcp::socket> socket) {
  std::string received;
  char buffer[kCallbackReadLimit];
  while (received.size() < kCallbackReadLimit && !request_line_complete(received)) {
    asio::error_code ec;
    auto reading = socket->async_read_some(asio::buffer(buffer, kCallbackReadLimit - received.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(reading);
    received.append(buffer, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  co_return received;
}

asio::awaitable<void> write_answer(std::shared_ptr<tcp::socket> socket, std::string answer) {
  // The browser may have gone; nothing depends on the answer arriving.
  asio::error_code ignored;
  auto writing = asio::async_write(*socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(writing);
}

void close_quietly(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Serves one connection: its request decides the flow only when it carries
// the flow's state.
asio::awaitable<void> serve(std::shared_ptr<Gate> gate, std::shared_ptr<tcp::socket> socket) {
  struct Untrack {
    Gate& gate;
    tcp::socket* socket;
    ~Untrack() { gate.open.erase(socket); }
  } untrack{*gate, socket.get()};

  auto reading = runtime::with_deadline(read_request_head(socket), gate->connection_limit);
  auto head = co_await std::move(reading);
  if (!head || !*head || (*head)->empty()) {
    // Silent, failed or cut by the limit: nothing to answer.
    close_quietly(*socket);
    co_return;
  }
  CallbackParams params = parse_callback_request(**head);
  const bool decides = !gate->finished && !gate->decided && params.state == gate->state;
  std::string answer;
  if (decides) {
    const bool exchanges = !params.error && params.code;
    answer = callback_response(exchanges ? CallbackPage::complete : CallbackPage::failed);
    gate->decided = std::move(params);
    // The deciding connection is answered even after the task stops waiting.
    gate->open.erase(socket.get());
    gate->wake.cancel();
  } else {
    answer = not_found_response();
  }
  auto writing = runtime::with_deadline(write_answer(socket, std::move(answer)), gate->connection_limit);
  (void)co_await std::move(writing);
  close_quietly(*socket);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Gate> gate) {
  for (;;) {
    asio::error_code ec;
    auto accepting = gate->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket peer = co_await std::move(accepting);
    if (gate->finished || ec == asio::error::operation_aborted) co_return;
    // A connection its peer gave up on before it was accepted is one of the
    // stray connections the flow outlives.
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      gate->accept_error = ec.message();
      gate->wake.cancel();
      co_return;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(peer));
    gate->open.insert(socket.get());
    asio::co_spawn(gate->acceptor.get_executor(), serve(gate, std::move(socket)), report_escaped);
  }
}

}  // namespace

asio::awaitable<Result<CallbackParams>> wait_for_callback(tcp::acceptor listener, std::string state) {
  const runtime::Durations& limits = runtime::durations();
  auto gate = std::make_shared<Gate>(std::move(listener), std::move(state), limits.oauth_callback_read);
  gate->wake.expires_after(limits.oauth_signin);
  asio::co_spawn(gate->acceptor.get_executor(), accept_loop(gate), report_escaped);

  // The timer is cancelled only by a decision or an accept failure; its
  // expiry is the end of the sign-in wait.
  while (!gate->decided && !gate->accept_error &&
         std::chrono::steady_clock::now() < gate->wake.expiry()) {
    asio::error_code ec;
    auto waiting = gate->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    if (!ec) break;
  }

  gate->finished = true;
  asio::error_code ignored;
  gate->acceptor.close(ignored);
  for (tcp::socket* socket : gate->open) socket->close(ignored);

  if (gate->decided) co_return std::move(*gate->decided);
  if (gate->accept_error) co_return fail("accept: {}", *gate->accept_error);
  co_return fail("OAuth flow timed out (5 minutes)");
}

asio::awaitable<void> run_oauth_flow(tcp::acceptor listener, FlowTask task) {
  auto waiting = wait_for_callback(std::move(listener), task.state);
  auto callback = co_await std::move(waiting);

  std::optional<FlowResultSlot::Outcome> outcome;
  if (!callback) {
    outcome.emplace(callback.error());
  } else if (callback->error) {
    outcome.emplace(Error("OAuth provider returned error: " + *callback->error));
  } else if (!callback->code) {
    outcome.emplace(Error("missing 'code' in callback"));
  } else {
    const OAuthProviderConfig& p = task.provider;
    auto exchanging = exchange_authorization_code(p.token_url, p.client_id, p.client_secret, std::move(*callback->code),
                                                  task.redirect_uri, task.verifier);
    auto grant = co_await std::move(exchanging);
    if (grant) outcome.emplace(std::move(*grant));
    else outcome.emplace(std::move(grant.error()));
  }
  task.slot->put(std::move(*outcome));
}

}  // namespace velto::auth
