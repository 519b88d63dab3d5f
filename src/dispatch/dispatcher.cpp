// Request handling: name matching, registration, and the two run modes, with
// the one-reply-per-request guarantee kept even when a task is dropped.
#include "dispatch/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"

namespace velto::dispatch {
namespace {

// Holds a request's reply callback and calls it exactly once. A task that the
// runtime drops before it answers (shut-down) still answers, from here.
class ReplyOnce {
 public:
  ReplyOnce(ReplyCallback cb, std::string_view command) : cb_(std::move(cb)), command_(command) {}
  ReplyOnce(ReplyOnce&& other) noexcept : cb_(std::move(other.cb_)), command_(other.command_) {
    other.cb_ = nullptr;
  }
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ReplyOnce(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    if (cb_) send(fail("command {} ended without a reply", command_));
  }

  void send(Reply reply) {
    if (!cb_) return;
    ReplyCallback cb = std::move(cb_);
    cb_ = nullptr;
    cb(std::move(reply));
  }

 private:
  ReplyCallback cb_;
  std::string_view command_;  // points into the static command table
};

Error from_exception(const std::exception& e) { return Error(e.what()); }

asio::awaitable<void> run_task(std::string_view command, AsyncHandler handler,
                               std::move_only_function<Result<Args>()> read, ReplyOnce reply) {
  Reply result;
  try {
    // The arguments are read here, on the worker, not on the delivering thread:
    // a request may carry megabytes of base64.
    Result<Args> args = read();
    if (!args) {
      result = std::unexpected(args.error());
    } else if (!handler) {
      result = fail(not_available_text(command));
    } else {
      // `handler` is this frame's own copy, so a capturing lambda outlives its
      // coroutine whatever happens to the dispatcher's slot.
      // Built in its own statement: GCC 12 may destroy temporaries of a
      // full-expression that contains co_await twice.
      asio::awaitable<Reply> running = handler(std::move(*args));
      result = co_await std::move(running);
    }
  } catch (const std::exception& e) {
    result = std::unexpected(from_exception(e));
  }
  reply.send(std::move(result));
}

}  // namespace

Dispatcher::Dispatcher(runtime::Runtime& runtime) : runtime_(runtime), slots_(kCommandCount) {}
Dispatcher::~Dispatcher() = default;

Result<void> Dispatcher::check_registration(std::string_view name, RunMode mode, std::size_t& index) const {
  const auto found = find_command(name);
  if (!found) return fail(not_found_text(name));
  const CommandInfo& info = kCommands[*found];
  if (info.mode != mode)
    return fail("command {} runs {}", name, info.mode == RunMode::main_thread ? "on the main thread" : "as a task");
  if (slots_[*found].sync || slots_[*found].async) return fail("command {} is registered twice", name);
  index = *found;
  return {};
}

Result<void> Dispatcher::register_sync(std::string_view name, SyncHandler handler) {
  std::size_t index = 0;
  if (auto ok = check_registration(name, RunMode::main_thread, index); !ok) return ok;
  if (!handler) return fail("command {} registered without a handler", name);
  slots_[index].sync = std::move(handler);
  return {};
}

Result<void> Dispatcher::register_async(std::string_view name, AsyncHandler handler) {
  std::size_t index = 0;
  if (auto ok = check_registration(name, RunMode::task, index); !ok) return ok;
  if (!handler) return fail("command {} registered without a handler", name);
  slots_[index].async = std::move(handler);
  return {};
}

bool Dispatcher::is_registered(std::string_view name) const {
  const auto found = find_command(name);
  return found && (slots_[*found].sync || slots_[*found].async);
}

void Dispatcher::dispatch(std::size_t index, std::move_only_function<Result<Args>()> read, ReplyCallback done) {
  const CommandInfo& info = kCommands[index];
  ReplyOnce reply(std::move(done), info.name);
  if (info.mode == RunMode::task) {
    runtime_.spawn(run_task(info.name, slots_[index].async, std::move(read), std::move(reply)));
    return;
  }
  Reply result;
  try {
    Result<Args> args = read();
    if (!args) {
      result = std::unexpected(args.error());
    } else if (!slots_[index].sync) {
      result = fail(not_available_text(info.name));
    } else {
      result = slots_[index].sync(*args);
    }
  } catch (const std::exception& e) {
    result = std::unexpected(from_exception(e));
  }
  reply.send(std::move(result));
}

void Dispatcher::invoke(std::string_view name, nlohmann::json args, ReplyCallback done) {
  const auto index = find_command(name);
  if (!index) {
    done(fail(not_found_text(name)));
    return;
  }
  dispatch(
      *index,
      [index = *index, args = std::move(args)]() mutable { return read_args(kCommands[index].name, std::move(args)); },
      std::move(done));
}

void Dispatcher::invoke_text(std::string_view name, std::string args_json, ReplyCallback done) {
  const auto index = find_command(name);
  if (!index) {
    done(fail(not_found_text(name)));
    return;
  }
  dispatch(
      *index,
      [index = *index, text = std::move(args_json)]() mutable -> Result<Args> {
        // The text goes when it has been read, not when the command ends.
        const std::string args_text = std::move(text);
        return read_args_text(kCommands[index].name, args_text);
      },
      std::move(done));
}

void Dispatcher::invoke_bytes(std::string_view name, ReplyCallback done) {
  const auto index = find_command(name);
  if (!index) {
    done(fail(not_found_text(name)));
    return;
  }
  dispatch(*index, [index = *index] { return read_args_bytes(kCommands[index].name); }, std::move(done));
}

}  // namespace velto::dispatch
