// The local-files commands: cache files, downloads and saving, opening links
// and files with a program, installed programs, the clipboard and blob
// staging. Handlers read their arguments, run the module's blocking work on
// the blocking pool (or await a dialog on the main thread or a download on
// the HTTP client) and write the reply.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "commands/co_try.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "files/cache_files.hpp"
#include "files/dialogs.hpp"
#include "files/downloads.hpp"
#include "files/fs_util.hpp"
#include "files/opening.hpp"
#include "files/programs.hpp"
#include "files/staging.hpp"
#include "files/view_files.hpp"
#include "platform/desktop_ui.hpp"
#include "runtime/runtime.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using dispatch::Args;
using dispatch::Reply;

// Serves file, download, program, clipboard and blob commands by passing their arguments to the
// files module and the platform clipboard. Values move from the arguments into a closure built by
// a small job function, then to the blocking pool, so a job owns what it works on. Downloads and
// dialogs are awaited directly. A cancelled dialog answers with empty text, not an error. One
// command prepares for others: browse_for_program records the chosen path. Two tables at the end
// separate coroutine handlers from those that answer at once, and registration stops at the first
// failure.
constexpr const char* kClipboardFailure =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

// Path replies go through this one conversion, so the front-end sees the same text form whichever
// command produced the path.
Reply reply_path(const fs::path& p) { return dispatch::reply_text(files::path_text(p)); }

// The names keep their order, and an empty list becomes an empty JSON array, not null.
Reply reply_names(const std::vector<std::string>& names) { return dispatch::to_reply(nlohmann::json(names)); }

// ---- cache files -----------------------------------------------------------
// The jobs are built outside the coroutines: GCC 12 mishandles lambda
// init-captures inside one.

auto path_job(std::string username) {
  // The closure owns the text, so the job needs nothing from the handler's locals once it has been
  // moved to the pool.
  return [username = std::move(username)] { return files::get_cache_file_path(username); };
}
auto read_job(std::string path) {
  return [path = std::move(path)] { return files::read_cache_file(path); };
}
// One job serves both write commands; `atomic` chooses the module function when the job runs.
auto write_job(std::string path, std::string content, bool atomic) {
  return [path = std::move(path), content = std::move(content), atomic] {
    return atomic ? files::write_cache_file_atomic(path, content) : files::write_cache_file(path, content);
  };
}
auto delete_job(std::string path) {
  return [path = std::move(path)] { return files::delete_cache_file(path); };
}
auto list_job(std::string path) {
  return [path = std::move(path)] { return files::list_cache_dir(path); };
}
auto rename_job(std::string from, std::string to) {
  return [from = std::move(from), to = std::move(to)] { return files::rename_cache_file(from, to); };
}

asio::awaitable<Reply> get_cache_file_path(Args args) {
  // The macro declares two locals, here `username_try` and `username`, so a name can be used only
  // once per scope and the line cannot be the unbraced body of an `if`.
  VELTO_CO_TRY(username, args.text("username"));
  auto job = path_job(std::move(username));
  // The co_await is evaluated once inside the macro. A failure of the job leaves the handler here
  // with its error, so `path` always holds a value below.
  VELTO_CO_TRY(path, co_await runtime::run_blocking(std::move(job)));
  co_return reply_path(path);
}

asio::awaitable<Reply> read_cache_file(Args args) {
  VELTO_CO_TRY(path, args.text("filePath"));
  auto job = read_job(std::move(path));
  VELTO_CO_TRY(text, co_await runtime::run_blocking(std::move(job)));
  co_return dispatch::reply_text(text);
}

// Shared body of the two write commands, which differ only in the flag.
asio::awaitable<Reply> write_cache(Args args, bool atomic) {
  VELTO_CO_TRY(path, args.text("filePath"));
  VELTO_CO_TRY(content, args.take_text("content"));
  auto job = write_job(std::move(path), std::move(content), atomic);
  // Checked by hand instead of with VELTO_CO_TRY because no value is needed from it: success is
  // the whole answer, and the reply is a fixed true.
  auto written = co_await runtime::run_blocking(std::move(job));
  if (!written) co_return std::unexpected(written.error());
  co_return dispatch::reply_bool(true);
}

// These two are plain functions that return write_cache's awaitable. That is sound because `args`
// is moved into a by-value parameter, which lives in the coroutine's frame. They exist because the
// table needs handlers that take only Args.
asio::awaitable<Reply> write_cache_file(Args args) { return write_cache(std::move(args), false); }
asio::awaitable<Reply> write_cache_file_atomic(Args args) { return write_cache(std::move(args), true); }

// The reply is either true or an error; false is never sent.
asio::awaitable<Reply> delete_cache_file(Args args) {
  VELTO_CO_TRY(path, args.text("filePath"));
  auto job = delete_job(std::move(path));
  auto deleted = co_await runtime::run_blocking(std::move(job));
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return dispatch::reply_bool(true);
}

asio::awaitable<Reply> list_cache_dir(Args args) {
  VELTO_CO_TRY(path, args.text("dirPath"));
  auto job = list_job(std::move(path));
  VELTO_CO_TRY(names, co_await runtime::run_blocking(std::move(job)));
  co_return reply_names(names);
}

// Both paths are read before the job is built, so a missing toPath leaves the file untouched.
asio::awaitable<Reply> rename_cache_file(Args args) {
  VELTO_CO_TRY(from, args.text("fromPath"));
  VELTO_CO_TRY(to, args.text("toPath"));
  auto job = rename_job(std::move(from), std::move(to));
  VELTO_CO_TRY(renamed, co_await runtime::run_blocking(std::move(job)));
  // Unlike delete, this passes on the module's own boolean, so a caller must be ready for false as
  // well as for an error.
  co_return dispatch::reply_bool(renamed);
}

// ---- downloads and saving --------------------------------------------------

asio::awaitable<Reply> download_file_base64(Args args) {
  VELTO_CO_TRY(url, args.text("url"));
  // The download is a coroutine itself, so it is awaited directly and takes no place on the
  // blocking pool. It starts at the co_await below, not on this line.
  asio::awaitable<Result<std::string>> download = files::download_file_base64(std::move(url));
  VELTO_CO_TRY(encoded, co_await std::move(download));
  co_return dispatch::reply_text(encoded);
}

asio::awaitable<Reply> download_to_disk(Args args) {
  VELTO_CO_TRY(url, args.text("url"));
  VELTO_CO_TRY(suggested, args.text("suggestedFilename"));
  // Three outcomes are nested in this type: an error, success without a path, and success with
  // one.
  asio::awaitable<Result<std::optional<fs::path>>> download =
      files::download_to_disk(std::move(url), std::move(suggested));
  VELTO_CO_TRY(saved, co_await std::move(download));
  // No path and no error is answered with empty text, which the front-end must tell apart from a
  // real path.
  if (!saved) co_return dispatch::reply_text("");
  co_return reply_path(*saved);
}

asio::awaitable<Reply> download_and_open(Args args) {
  VELTO_CO_TRY(url, args.text("url"));
  VELTO_CO_TRY(filename, args.text("filename"));
  VELTO_CO_TRY(mime_type, args.text("mimeType"));
  // An absent program is no error; the empty optional is passed on and the files module decides
  // what opens the file.
  VELTO_CO_TRY(program, args.opt_text("program"));
  asio::awaitable<Result<fs::path>> download =
      files::download_and_open(std::move(url), std::move(filename), std::move(mime_type), std::move(program));
  VELTO_CO_TRY(path, co_await std::move(download));
  co_return reply_path(path);
}


// Decoding comes fully before writing, so malformed data fails without the target being touched.
// The input is padded base64 text: "TQ==" gives the single byte "M".
auto save_bytes_job(fs::path target, std::string base64_data) {
  return [target = std::move(target), data = std::move(base64_data)]() -> Result<void> {
    auto bytes = base64::decode(data, base64::Alphabet::standard, base64::Padding::canonical);
    if (!bytes) return fail("base64 decode failed: {}", bytes.error().text());
    // write_whole returns 0 for success and otherwise a system error code, which becomes the error
    // text behind "write failed".
    if (int code = files::write_whole(target, *bytes); code != 0)
      return std::unexpected(files::os_error(code).wrap("write failed"));
    return {};
  };
}

// The data is looked at only after the user has chosen a file: a cancel is
// never an error.
asio::awaitable<Reply> save_bytes_to_disk(Args args) {
  VELTO_CO_TRY(data, args.take_text("base64Data"));
  VELTO_CO_TRY(suggested, args.text("suggestedFilename"));
  asio::awaitable<std::optional<fs::path>> dialog = files::pick_save_path_in_default_folder(std::move(suggested));
  std::optional<fs::path> chosen = co_await std::move(dialog);
  // A cancel ends here, so the data is dropped without being decoded.
  if (!chosen) co_return dispatch::reply_text("");
  // The path is copied into the job, not moved, because the reply below still needs it.
  auto job = save_bytes_job(*chosen, std::move(data));
  auto saved = co_await runtime::run_blocking(std::move(job));
  if (!saved) co_return std::unexpected(saved.error());
  co_return reply_path(*chosen);
}

// ---- opening ---------------------------------------------------------------

auto open_url_job(std::string url) {
  return [url = std::move(url)] { return files::open_url(url); };
}

asio::awaitable<Reply> open_url(Args args) {
  VELTO_CO_TRY(url, args.text("url"));
  auto job = open_url_job(std::move(url));
  auto opened = co_await runtime::run_blocking(std::move(job));
  if (!opened) co_return std::unexpected(opened.error());
  // The reply is a fixed text. It says only that open_url reported no error, not what the opened
  // program did afterwards.
  co_return dispatch::reply_text(files::kOpenedReply);
}

// The data stays base64 text here; decoding, saving and opening all happen in the module call on
// the pool.
auto save_to_temp_job(std::string data, std::string filename, std::optional<std::string> program) {
  return [data = std::move(data), filename = std::move(filename), program = std::move(program)] {
    return files::save_to_temp_and_open(data, filename, program);
  };
}

// Unlike download_and_open, which forwards the MIME type, this command only demands that it be
// present: a call without mimeType fails before anything is saved.
asio::awaitable<Reply> save_to_temp_and_open(Args args) {
  VELTO_CO_TRY(data, args.take_text("base64Data"));
  VELTO_CO_TRY(filename, args.text("filename"));
  VELTO_CO_TRY(mime_type, args.text("mimeType"));  // required, not used
  VELTO_CO_TRY(program, args.opt_text("program"));
  (void)mime_type;
  auto job = save_to_temp_job(std::move(data), std::move(filename), std::move(program));
  VELTO_CO_TRY(path, co_await runtime::run_blocking(std::move(job)));
  co_return reply_path(path);
}

// ---- programs --------------------------------------------------------------

auto list_programs_job(bool refresh) {
  return [refresh] { return files::list_installed_programs(refresh); };
}

asio::awaitable<Reply> list_installed_programs(Args args) {
  VELTO_CO_TRY(refresh, args.opt_boolean("refresh"));
  // A call without `refresh` counts as false; an argument that cannot be read has already ended
  // the handler.
  auto job = list_programs_job(refresh.value_or(false));
  VELTO_CO_TRY(programs, co_await runtime::run_blocking(std::move(job)));
  // encode_programs gives the finished reply, so no reply helper is needed around it.
  co_return files::encode_programs(programs);
}

// Takes no arguments. On a cancel it returns before anything is remembered, so earlier choices
// stay as they were.
asio::awaitable<Reply> browse_for_program(Args) {
  asio::awaitable<std::optional<fs::path>> dialog = files::pick_program();
  std::optional<fs::path> chosen = co_await std::move(dialog);
  if (!chosen) co_return dispatch::reply_text("");
  // Only a path the user picked here may later be started by its path.
  files::remember_chosen_program(*chosen);
  co_return reply_path(*chosen);
}

// ---- clipboard and staging -------------------------------------------------

Reply copy_to_clipboard(const Args& args) {
  auto text = args.text("text");
  if (!text) return std::unexpected(text.error());
  // set_text reports only success or failure, without a reason, so each failure gets the same
  // fixed text.
  if (!platform::clipboard().set_text(*text)) return fail(kClipboardFailure);
  return dispatch::reply_null();
}

auto stage_job(std::string key, std::string data) {
  return [key = std::move(key), data = std::move(data)] { return files::blob_stage(key, data); };
}
auto blob_read_job(std::string key) {
  return [key = std::move(key)] { return files::blob_read(key); };
}

// The data is handed over as the text it arrived in; this handler does not decode it.
asio::awaitable<Reply> blob_stage(Args args) {
  VELTO_CO_TRY(key, args.text("key"));
  VELTO_CO_TRY(data, args.take_text("dataBase64"));
  auto job = stage_job(std::move(key), std::move(data));
  auto staged = co_await runtime::run_blocking(std::move(job));
  if (!staged) co_return std::unexpected(staged.error());
  co_return dispatch::reply_null();
}

asio::awaitable<Reply> blob_read(Args args) {
  VELTO_CO_TRY(key, args.text("key"));
  auto job = blob_read_job(std::move(key));
  VELTO_CO_TRY(encoded, co_await runtime::run_blocking(std::move(job)));
  // The module's text is sent as it is, with no encoding step here.
  co_return dispatch::reply_text(encoded);
}

// Two questions are kept apart: `!exists` asks whether the lookup itself failed, and `*exists` is
// its answer. A key with no blob can thus give false instead of an error.
Reply blob_exists(const Args& args) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  auto exists = files::blob_exists(*key);
  if (!exists) return std::unexpected(exists.error());
  return dispatch::reply_bool(*exists);
}

// Success answers null, so the caller learns only that the module reported no error.
Reply blob_delete(const Args& args) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  if (auto deleted = files::blob_delete(*key); !deleted) return std::unexpected(deleted.error());
  return dispatch::reply_null();
}

// There is no error path: the clear gives no result to check, and the reply is null even when
// nothing was staged.
Reply blob_clear_all(const Args&) {
  files::clear_staged_blobs();
  return dispatch::reply_null();
}

}  // namespace

// The state parameter is unnamed because no handler here needs it; it stays in the signature so
// that this registrar matches the other families.
Result<void> register_files(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  struct AsyncEntry {
    const char* name;
    // Args is taken by value because the coroutine may be suspended after the call that started it
    // has returned; a reference could dangle by then.
    asio::awaitable<Reply> (*handler)(Args);
  };
  static constexpr AsyncEntry kAsync[] = {
      {"get_cache_file_path", &get_cache_file_path},
      {"read_cache_file", &read_cache_file},
      {"write_cache_file", &write_cache_file},
      {"write_cache_file_atomic", &write_cache_file_atomic},
      {"delete_cache_file", &delete_cache_file},
      {"list_cache_dir", &list_cache_dir},
      {"rename_cache_file", &rename_cache_file},
      {"download_file_base64", &download_file_base64},
      {"download_to_disk", &download_to_disk},
      {"download_and_open", &download_and_open},
      {"save_bytes_to_disk", &save_bytes_to_disk},
      {"open_url", &open_url},
      {"save_to_temp_and_open", &save_to_temp_and_open},
      {"list_installed_programs", &list_installed_programs},
      {"browse_for_program", &browse_for_program},
      {"blob_stage", &blob_stage},
      {"blob_read", &blob_read},
  };
  // Stops at the first refused name. Entries before it stay registered as far as this function is
  // concerned, and the synchronous table is then not reached.
  for (const AsyncEntry& e : kAsync) {
    if (auto ok = dispatcher.register_async(e.name, e.handler); !ok) return ok;
  }
  struct SyncEntry {
    const char* name;
    // These handlers finish before they return, so a reference to the arguments is enough. Moving
    // a command to the other table means changing its signature too.
    Reply (*handler)(const Args&);
  };
  static constexpr SyncEntry kSync[] = {
      {"copy_to_clipboard", &copy_to_clipboard},
      {"blob_exists", &blob_exists},
      {"blob_delete", &blob_delete},
      {"blob_clear_all", &blob_clear_all},
  };
  for (const SyncEntry& e : kSync) {
    if (auto ok = dispatcher.register_sync(e.name, e.handler); !ok) return ok;
  }
  return {};
}

}  // namespace velto::commands
