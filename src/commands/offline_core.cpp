// The offline store core's command handlers: each reads its arguments, calls
// the store, and writes the reply. The store's work blocks, so it runs on the
// blocking pool; outbox commands first wait for their turn at the outbox
// connection (offline_common.hpp).
#include "commands/offline_core.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "commands/offline_common.hpp"
#include "dispatch/reply.hpp"
#include "offline/outbox.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"
#include "records/offline_json.hpp"

namespace velto::commands {
namespace {

using dispatch::Args;
using dispatch::Reply;
using offline::OfflineStore;
using offline::SharedConnection;
using offline_common::bool_reply;
using offline_common::encode;
using offline_common::i64_reply;
using offline_common::null_reply;
using offline_common::Needs;
using offline_common::with_outbox;

// Maps the root, user, blob, outbox and inventory commands onto OfflineStore methods and the
// outbox functions. The outbox handlers run one at a time as jobs of the outbox queue; the others
// go straight to the blocking pool, where they can overlap. with_outbox opens the connection but
// does not lock it, because the outbox functions take the lock themselves. Arguments are read
// before the store is called, so a bad argument returns its error with the store untouched.
#define VELTO_ARG VELTO_OFFLINE_ARG

// Shared by the three commands that answer with a path. A store error passes through as it is; a
// path is turned into text by path_text and then quoted, so characters such as a backslash or a
// quote cannot break the JSON reply.
Reply path_reply(const Result<std::filesystem::path>& path) {
  if (!path) return std::unexpected(path.error());
  return records::json_quote(offline::path_text(*path));
}

// ---- root and current user -------------------------------------------------

Reply offline_init(OfflineStore& store, Args&) { return path_reply(store.init_command()); }

Reply offline_root_path(OfflineStore& store, Args&) { return path_reply(store.root()); }

Reply offline_set_current_user(OfflineStore& store, Args& args) {
  VELTO_ARG(username, args.text("username"));
  return path_reply(store.set_current_user(username));
}

Reply offline_clear_current_user(OfflineStore& store, Args&) {
  // The call gives nothing to check here, so the reply is null whether or not a user was set.
  store.clear_current_user();
  return dispatch::reply_null();
}

// ---- blobs -----------------------------------------------------------------

Reply offline_blob_put_base64(OfflineStore& store, Args& args) {
  VELTO_ARG(data, args.take_text("dataB64"));
  // The key in the reply is what the get, exists and delete commands take as `sha`. The message
  // puts save the same kind of key in their rows as `blob_sha256`.
  auto key = store.put_blob_base64(data);
  if (!key) return std::unexpected(key.error());
  return records::json_quote(*key);
}

Reply offline_blob_get_base64(OfflineStore& store, Args& args) {
  VELTO_ARG(sha, args.text("sha"));
  auto data = store.read_blob_base64(sha);
  if (!data) return std::unexpected(data.error());
  // Two levels are checked: the outer result holds a read error, the inner optional says whether
  // there is such a blob. A missing blob is thus answered with null, not an error, and stays
  // distinct from an empty one, which would be sent as an empty string.
  if (!*data) return dispatch::reply_null();
  return records::json_quote(**data);
}

Reply offline_blob_exists(OfflineStore& store, Args& args) {
  VELTO_ARG(sha, args.text("sha"));
  return bool_reply(store.blob_exists(sha));
}

Reply offline_blob_delete(OfflineStore& store, Args& args) {
  VELTO_ARG(sha, args.text("sha"));
  return bool_reply(store.delete_blob(sha));
}

Reply offline_blob_stats(OfflineStore& store, Args&) {
  auto stats = store.blob_stats();
  if (!stats) return std::unexpected(stats.error());
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  // The pair has no field names: `first` is the count and `second` the bytes. A pair of 3 and 4096
  // is sent as count 3 and bytes 4096; both are plain numbers, so a swap would go unnoticed by the
  // compiler.
  w.member_unsigned("count", stats->first);
  w.member_unsigned("bytes", stats->second);
  w.end_object();
  return out;
}

// ---- outbox ----------------------------------------------------------------

Reply offline_outbox_enqueue(OfflineStore& store, Args& args) {
  offline::OutboxEntry entry;
  VELTO_ARG(account_id, args.text("accountId"));
  VELTO_ARG(kind, args.text("kind"));
  VELTO_ARG(target, args.text("target"));
  VELTO_ARG(args_json, args.take_text("argsJson"));
  VELTO_ARG(base_ts, args.opt_integer("baseTs"));
  // The values are matched to the fields of OutboxEntry by position. The first four are all text,
  // so a changed order would still compile and put them in the wrong fields. An absent `baseTs`
  // stays an empty optional and is not turned into 0.
  entry = {std::move(account_id), std::move(kind), std::move(target), std::move(args_json), base_ts};
  return i64_reply(with_outbox(store, [&](SharedConnection& c) { return offline::outbox_enqueue(c, entry); }));
}

Reply offline_outbox_pending(OfflineStore& store, Args& args) {
  // The limit is required, with no default as in the message searches, and it is handed on as
  // sent.
  VELTO_ARG(limit, args.integer("limit"));
  // with_outbox returns the type its callable returns, so a failure to open the database and a
  // failure of the query arrive in the same result, and the one check in encode covers both.
  auto rows = with_outbox(store, [&](SharedConnection& c) { return offline::outbox_pending(c, limit); });
  return encode(rows, records::encode_outbox_rows_reply);
}

Reply offline_outbox_all(OfflineStore& store, Args& args) {
  VELTO_ARG(limit, args.integer("limit"));
  auto rows = with_outbox(store, [&](SharedConnection& c) { return offline::outbox_all(c, limit); });
  return encode(rows, records::encode_outbox_rows_reply);
}

Reply offline_outbox_mark_inflight(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  return null_reply(with_outbox(store, [&](SharedConnection& c) { return offline::outbox_mark_inflight(c, id); }));
}

Reply offline_outbox_mark_done(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  return null_reply(with_outbox(store, [&](SharedConnection& c) { return offline::outbox_mark_done(c, id); }));
}

Reply offline_outbox_mark_pending(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  VELTO_ARG(next_attempt_at, args.integer("nextAttemptAt"));
  // `lastError` may be absent here, so an entry can go back to pending without an error text.
  // Marking an entry failed or in conflict requires one.
  VELTO_ARG(last_error, args.opt_text("lastError"));
  return null_reply(with_outbox(store, [&](SharedConnection& c) {
    return offline::outbox_mark_pending(c, id, next_attempt_at, last_error);
  }));
}

Reply offline_outbox_mark_failed(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  VELTO_ARG(last_error, args.text("lastError"));
  return null_reply(
      with_outbox(store, [&](SharedConnection& c) { return offline::outbox_mark_failed(c, id, last_error); }));
}

Reply offline_outbox_mark_conflict(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  VELTO_ARG(last_error, args.text("lastError"));
  return null_reply(
      with_outbox(store, [&](SharedConnection& c) { return offline::outbox_mark_conflict(c, id, last_error); }));
}

Reply offline_outbox_delete(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  return bool_reply(with_outbox(store, [&](SharedConnection& c) { return offline::outbox_delete(c, id); }));
}

Reply offline_outbox_purge_done(OfflineStore& store, Args& args) {
  VELTO_ARG(older_than_ms, args.integer("olderThanMs"));
  // The cutoff is worked out before the outbox is opened, so a wait for its connection or lock
  // cannot change it.
  const std::int64_t cutoff = offline::outbox_purge_cutoff(older_than_ms);
  return i64_reply(
      with_outbox(store, [&](SharedConnection& c) { return offline::outbox_purge_done(c, cutoff); }));
}

Reply offline_outbox_counts(OfflineStore& store, Args&) {
  auto counts = with_outbox(store, [](SharedConnection& c) { return offline::outbox_counts(c); });
  return encode(counts, offline::encode_outbox_counts_reply);
}

// ---- inventory -------------------------------------------------------------

Reply offline_inventory(OfflineStore& store, Args&) {
  // The store opens and locks what the inventory needs by itself, which is why this handler takes
  // no connection and is listed without a database.
  return encode(store.inventory(), offline::encode_inventory_reply);
}

#undef VELTO_ARG

// The third field decides where a handler runs, and the default is the blocking pool. An outbox
// handler listed without Needs::outbox would still compile, but it would run beside the queue's
// jobs and hold a pool thread while it waits for the lock.
constexpr offline_common::Entry kHandlers[] = {
    {"offline_init", &offline_init},
    {"offline_root_path", &offline_root_path},
    {"offline_set_current_user", &offline_set_current_user},
    {"offline_clear_current_user", &offline_clear_current_user},
    {"offline_blob_put_base64", &offline_blob_put_base64},
    {"offline_blob_get_base64", &offline_blob_get_base64},
    {"offline_blob_exists", &offline_blob_exists},
    {"offline_blob_delete", &offline_blob_delete},
    {"offline_blob_stats", &offline_blob_stats},
    {"offline_outbox_enqueue", &offline_outbox_enqueue, Needs::outbox},
    {"offline_outbox_pending", &offline_outbox_pending, Needs::outbox},
    {"offline_outbox_all", &offline_outbox_all, Needs::outbox},
    {"offline_outbox_mark_inflight", &offline_outbox_mark_inflight, Needs::outbox},
    {"offline_outbox_mark_done", &offline_outbox_mark_done, Needs::outbox},
    {"offline_outbox_mark_pending", &offline_outbox_mark_pending, Needs::outbox},
    {"offline_outbox_mark_failed", &offline_outbox_mark_failed, Needs::outbox},
    {"offline_outbox_mark_conflict", &offline_outbox_mark_conflict, Needs::outbox},
    {"offline_outbox_delete", &offline_outbox_delete, Needs::outbox},
    {"offline_outbox_purge_done", &offline_outbox_purge_done, Needs::outbox},
    {"offline_outbox_counts", &offline_outbox_counts, Needs::outbox},
    {"offline_inventory", &offline_inventory},
};

}  // namespace

// Stops at the first command the dispatcher refuses and returns that error; the entries before it
// are registered by then. The handlers keep a pointer to `store`, so it must outlive them.
Result<void> register_offline_core_commands(dispatch::Dispatcher& dispatcher, offline::OfflineStore& store) {
  return offline_common::register_handlers(dispatcher, store, kHandlers);
}

Result<void> register_offline_core_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  return register_offline_core_commands(dispatcher, offline::offline_store());
}

}  // namespace velto::commands
