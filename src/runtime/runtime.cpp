// Runtime start-up, task spawning and orderly shut-down.
#include "runtime/runtime.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <fmt/core.h>

namespace velto::runtime {

namespace {

void report_escaped(const char* where, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", where, e.what());
  } catch (...) {
    fmt::print(stderr, "{}: unknown exception\n", where);
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = std::thread::hardware_concurrency();
  if (workers < 2) workers = 2;
  worker_count_ = workers;
  keep_running_.emplace(context_.get_executor());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_main(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::worker_main() {
  // A handler that throws ends run(); the worker reports it and carries on so
  // that one faulty task cannot take a worker away from the others.
  for (;;) {
    try {
      context_.run();
      return;
    } catch (...) {
      report_escaped("runtime worker: handler failed", std::current_exception());
    }
  }
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(context_), std::move(task),
                 [](std::exception_ptr error) { report_escaped("task failed", error); });
}

void Runtime::stop() {
  keep_running_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

Runtime& global_runtime() {
  static Runtime instance;
  return instance;
}

}  // namespace velto::runtime
