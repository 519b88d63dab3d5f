// Small helpers shared by the account tests: a sample record and a way to run
// one coroutine to its end on a private io_context.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "records/account.hpp"

namespace velto::test {

inline records::AccountConfig sample_account(std::string id, std::string name = "Work",
                                             std::string email = "me@example.org") {
  records::AccountConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.email = std::move(email);
  c.username = "me";
  c.password = "hunter2";
  c.imap_host = "imap.example.org";
  c.smtp_host = "smtp.example.org";
  return c;
}

template <class T>
T run_coroutine(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace velto::test
