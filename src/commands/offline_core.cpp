// The offline store core's command handlers: each reads its arguments, calls
// the store, and writes the reply. The store's work is short and blocking; it
// runs on the worker that runs the command, under the store's own locks.
#include "commands/offline_core.hpp"

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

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

// Unwraps an argument or returns its error from the enclosing handler.
#define VELTO_ARG(var, expr)                              \
  auto var##_arg = (expr);                                \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

Reply path_reply(const Result<std::filesystem::path>& path) {
  if (!path) return std::unexpected(path.error());
  return records::json_quote(offline::path_text(*path));
}

Reply null_reply(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return dispatch::reply_null();
}

// ---- root and current user -------------------------------------------------

Reply offline_init(OfflineStore& store, Args&) { return path_reply(store.init_command()); }

Reply offline_root_path(OfflineStore& store, Args&) { return path_reply(store.root()); }

Reply offline_set_current_user(OfflineStore& store, Args& args) {
  VELTO_ARG(username, args.text("username"));
  return path_reply(store.set_current_user(username));
}

Reply offline_clear_current_user(OfflineStore& store, Args&) {
  store.clear_current_user();
  return dispatch::reply_null();
}

// ---- blobs -----------------------------------------------------------------

Reply offline_blob_put_base64(OfflineStore& store, Args& args) {
  VELTO_ARG(data, args.take_text("dataB64"));
  auto key = store.put_blob_base64(data);
  if (!key) return std::unexpected(key.error());
  return records::json_quote(*key);
}

Reply offline_blob_get_base64(OfflineStore& store, Args& args) {
  VELTO_ARG(sha, args.text("sha"));
  auto data = store.read_blob_base64(sha);
  if (!data) return std::unexpected(data.error());
  if (!*data) return dispatch::reply_null();
  return records::json_quote(**data);
}

Reply offline_blob_exists(OfflineStore& store, Args& args) {
  VELTO_ARG(sha, args.text("sha"));
  auto found = store.blob_exists(sha);
  if (!found) return std::unexpected(found.error());
  return dispatch::reply_bool(*found);
}

Reply offline_blob_delete(OfflineStore& store, Args& args) {
  VELTO_ARG(sha, args.text("sha"));
  auto removed = store.delete_blob(sha);
  if (!removed) return std::unexpected(removed.error());
  return dispatch::reply_bool(*removed);
}

Reply offline_blob_stats(OfflineStore& store, Args&) {
  auto stats = store.blob_stats();
  if (!stats) return std::unexpected(stats.error());
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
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
  entry = {std::move(account_id), std::move(kind), std::move(target), std::move(args_json), base_ts};
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  auto id = offline::outbox_enqueue(*conn, entry);
  if (!id) return std::unexpected(id.error());
  return records::encode_i64_reply(*id);
}

Reply offline_outbox_pending(OfflineStore& store, Args& args) {
  VELTO_ARG(limit, args.integer("limit"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  auto rows = offline::outbox_pending(*conn, limit);
  if (!rows) return std::unexpected(rows.error());
  return records::encode_outbox_rows_reply(*rows);
}

Reply offline_outbox_all(OfflineStore& store, Args& args) {
  VELTO_ARG(limit, args.integer("limit"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  auto rows = offline::outbox_all(*conn, limit);
  if (!rows) return std::unexpected(rows.error());
  return records::encode_outbox_rows_reply(*rows);
}

Reply offline_outbox_mark_inflight(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  return null_reply(offline::outbox_mark_inflight(*conn, id));
}

Reply offline_outbox_mark_done(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  return null_reply(offline::outbox_mark_done(*conn, id));
}

Reply offline_outbox_mark_pending(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  VELTO_ARG(next_attempt_at, args.integer("nextAttemptAt"));
  VELTO_ARG(last_error, args.opt_text("lastError"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  return null_reply(offline::outbox_mark_pending(*conn, id, next_attempt_at, last_error));
}

Reply offline_outbox_mark_failed(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  VELTO_ARG(last_error, args.text("lastError"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  return null_reply(offline::outbox_mark_failed(*conn, id, last_error));
}

Reply offline_outbox_mark_conflict(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  VELTO_ARG(last_error, args.text("lastError"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  return null_reply(offline::outbox_mark_conflict(*conn, id, last_error));
}

Reply offline_outbox_delete(OfflineStore& store, Args& args) {
  VELTO_ARG(id, args.integer("id"));
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  auto removed = offline::outbox_delete(*conn, id);
  if (!removed) return std::unexpected(removed.error());
  return dispatch::reply_bool(*removed);
}

Reply offline_outbox_purge_done(OfflineStore& store, Args& args) {
  VELTO_ARG(older_than_ms, args.integer("olderThanMs"));
  const std::int64_t cutoff = offline::outbox_purge_cutoff(older_than_ms);
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  auto purged = offline::outbox_purge_done(*conn, cutoff);
  if (!purged) return std::unexpected(purged.error());
  return records::encode_i64_reply(*purged);
}

Reply offline_outbox_counts(OfflineStore& store, Args&) {
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  auto counts = offline::outbox_counts(*conn);
  if (!counts) return std::unexpected(counts.error());
  return offline::encode_outbox_counts_reply(*counts);
}

// ---- inventory -------------------------------------------------------------

Reply offline_inventory(OfflineStore& store, Args&) {
  auto inv = store.inventory();
  if (!inv) return std::unexpected(inv.error());
  return offline::encode_inventory_reply(*inv);
}

#undef VELTO_ARG

using Handler = Reply (*)(OfflineStore&, Args&);

struct Entry {
  const char* name;
  Handler handler;
};

constexpr Entry kHandlers[] = {
    {"offline_init", &offline_init},
    {"offline_root_path", &offline_root_path},
    {"offline_set_current_user", &offline_set_current_user},
    {"offline_clear_current_user", &offline_clear_current_user},
    {"offline_blob_put_base64", &offline_blob_put_base64},
    {"offline_blob_get_base64", &offline_blob_get_base64},
    {"offline_blob_exists", &offline_blob_exists},
    {"offline_blob_delete", &offline_blob_delete},
    {"offline_blob_stats", &offline_blob_stats},
    {"offline_outbox_enqueue", &offline_outbox_enqueue},
    {"offline_outbox_pending", &offline_outbox_pending},
    {"offline_outbox_all", &offline_outbox_all},
    {"offline_outbox_mark_inflight", &offline_outbox_mark_inflight},
    {"offline_outbox_mark_done", &offline_outbox_mark_done},
    {"offline_outbox_mark_pending", &offline_outbox_mark_pending},
    {"offline_outbox_mark_failed", &offline_outbox_mark_failed},
    {"offline_outbox_mark_conflict", &offline_outbox_mark_conflict},
    {"offline_outbox_delete", &offline_outbox_delete},
    {"offline_outbox_purge_done", &offline_outbox_purge_done},
    {"offline_outbox_counts", &offline_outbox_counts},
    {"offline_inventory", &offline_inventory},
};

}  // namespace

Result<void> register_offline_core_commands(dispatch::Dispatcher& dispatcher, offline::OfflineStore& store) {
  for (const Entry& e : kHandlers) {
    OfflineStore* s = &store;
    Handler h = e.handler;
    auto ok = dispatcher.register_async(e.name, [s, h](Args args) -> asio::awaitable<Reply> { co_return h(*s, args); });
    if (!ok) return ok;
  }
  return {};
}

Result<void> register_offline_core_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  return register_offline_core_commands(dispatcher, offline::offline_store());
}

}  // namespace velto::commands
