// The command dispatcher: matches a request's command name against the command
// table, reads its arguments, and runs the registered handler on the caller's
// thread or as a task on the runtime. Every request gets exactly one reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "dispatch/command_table.hpp"

namespace velto::runtime {
class Runtime;
}

namespace velto::dispatch {

// "Command {} not found": the rejection of a name that is not in the table.
std::string not_found_text(std::string_view command);
// "command {} is not available yet": the rejection of a command that is in the
// table but whose handler has not been registered.
std::string not_available_text(std::string_view command);
// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

// The arguments of one request, read and checked against the command table.
// Every declared key is present with its declared type (optional ones possibly
// absent), so the accessors below only fail when a handler asks for a key the
// command does not declare, or with the wrong accessor for its type — a bug in
// the handler, reported as an error rather than a crash.
class Args {
 public:
  Args(Args&&) noexcept;
  Args& operator=(Args&&) noexcept;
  ~Args();

  std::string_view command() const;

  Result<std::string> text(std::string_view key) const;
  // Moves a text argument out (for large payloads such as base64 data); the
  // argument reads as empty afterwards.
  Result<std::string> take_text(std::string_view key);
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_integer(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const;
  Result<std::vector<std::uint8_t>> byte_list(std::string_view key) const;
  // Moves a byte list out (it reads as empty afterwards).
  Result<std::vector<std::uint8_t>> take_byte_list(std::string_view key);
  // An object argument (a JSON object), a record argument (an object or
  // array) or a json argument (any value), as sent; the pointer stays valid while this Args lives. Reading a
  // record's fields is the handler's job; one that does not read is refused
  // through invalid() with the record reader's reason.
  Result<const nlohmann::json*> json(std::string_view key) const;
  // Moves an object, record or json argument out (it reads as null afterwards).
  Result<nlohmann::json> take_json(std::string_view key);

  // The rejection for argument `key` of this command with `detail`, in the
  // same form as the dispatcher's own argument rejections.
  Error invalid(std::string_view key, std::string_view detail) const;

 private:
  struct Impl;
  explicit Args(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend struct ArgsReader;
};

// The argument reader. Reads the declared arguments of `command` from `args`
// in declaration order; the first that fails gives the rejection text. Keys
// the command does not declare are ignored. `args` that is not an object
// holds no keys (null counts as an empty object). A command that is not in
// the table gives not_found_text.
Result<Args> read_args(std::string_view command, nlohmann::json args);
// The same for arguments given as JSON text, as the page bridge and the
// driver hand them over. Byte-list arguments are read into their byte vectors
// while the text is parsed, never as a tree of numbers, so a request carrying
// megabytes of bytes costs little more than its text. Rejections are those of
// read_args, and for text that is not JSON "command {} received arguments
// that are not JSON: {}" with the JSON reader's description.
Result<Args> read_args_text(std::string_view command, std::string_view text);
// The same for a request that carried a raw byte body instead of JSON: a
// command that reads no argument accepts it; any other is refused at its
// first argument.
Result<Args> read_args_bytes(std::string_view command);

// A handler's answer: the reply's JSON text exactly as the page receives it,
// or the error whose text rejects the call.
using Reply = Result<std::string>;
using SyncHandler = std::function<Reply(const Args&)>;
// An async handler's lambda may capture (the dispatcher keeps a copy alive for
// each run). With GCC 12, keep temporaries that have destructors out of any
// full-expression holding co_await (build the awaitable in its own statement,
// then co_await the named value): the compiler may destroy them twice.
using AsyncHandler = std::function<asio::awaitable<Reply>(Args)>;
// Receives the one reply of a request. For a task command it is called on a
// runtime worker thread; the caller marshals it where it needs it.
using ReplyCallback = std::move_only_function<void(Reply)>;

class Dispatcher {
 public:
  // Task commands are spawned on `runtime`, which must outlive the dispatcher's
  // tasks (the process-wide runtime does).
  explicit Dispatcher(runtime::Runtime& runtime);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registration happens at start-up, before the first invoke; it is not
  // synchronised with invoke. Fails for a name not in the table, a run mode
  // that differs from the table's, or a name registered twice.
  [[nodiscard]] Result<void> register_sync(std::string_view name, SyncHandler handler);
  [[nodiscard]] Result<void> register_async(std::string_view name, AsyncHandler handler);
  bool is_registered(std::string_view name) const;

  // Answers the request exactly once through `done`:
  //  - a name not in the table: not_found_text(name), at once;
  //  - a main-thread command: its arguments are read and its handler run on
  //    this thread before invoke returns;
  //  - a task command: the request is moved into a task on the runtime, which
  //    reads the arguments and runs the handler; invoke returns at once;
  //  - bad arguments: the invalid-args text, and the handler does not run;
  //  - a command without a registered handler: not_available_text(name),
  //    after its arguments have been read.
  void invoke(std::string_view name, nlohmann::json args, ReplyCallback done);
  // The same with the arguments as JSON text (parsed where the command runs).
  void invoke_text(std::string_view name, std::string args_json, ReplyCallback done);
  // The same for a raw byte body.
  void invoke_bytes(std::string_view name, ReplyCallback done);

 private:
  struct Slot {
    SyncHandler sync;
    AsyncHandler async;
  };
  Result<void> check_registration(std::string_view name, RunMode mode, std::size_t& index) const;
  void dispatch(std::size_t index, std::move_only_function<Result<Args>()> read, ReplyCallback done);

  runtime::Runtime& runtime_;
  std::vector<Slot> slots_;  // one per kCommands entry
};

}  // namespace velto::dispatch
