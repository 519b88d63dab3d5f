// The offline message store's command handlers. Each reads its arguments
// and does its SQL as a job of the bodies database's work queue, under the
// connection's lock; the reply is written after the lock is released. Puts
// do their CPU and blob work first, outside the queue, and commit their rows
// in groups; reads fetch blob bytes after their database job.
#include "commands/offline_messages.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/time.hpp"
#include "commands/offline_common.hpp"
#include "dispatch/reply.hpp"
#include "offline/attachments_store.hpp"
#include "offline/backfill.hpp"
#include "offline/blob_gc_lock.hpp"
#include "offline/bodies_store.hpp"
#include "offline/body_eviction.hpp"
#include "offline/body_search.hpp"
#include "offline/files_store.hpp"
#include "offline/module_items.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"
#include "records/offline_json.hpp"

namespace velto::commands {
namespace {

using dispatch::Args;
using dispatch::Reply;
using offline::OfflineStore;
using offline_common::bool_reply;
using offline_common::encode;
using offline_common::i64_reply;
using offline_common::null_reply;
using offline_common::Needs;

// Stores and serves message bodies, attachments, module items and files in the current user's
// bodies database. Most commands are plain handlers that run whole as one job of the bodies queue.
// The body, attachment and file puts are coroutines: they wait for a slot, prepare on the pool,
// give the slot back and then commit through the queue's group write. The attachment and file gets
// are coroutines too, with a row job in the queue followed by a blob read on the pool. Small
// builder functions bind keys and rows into the callables those phases pass along.
#define VELTO_ARG VELTO_OFFLINE_ARG

using offline_common::locked;
using offline_common::on_pool;
using offline_common::with_bodies;

// ---- blob-backed rows ----------------------------------------------------------

// Stores base64 `data` as a blob (decoding, hashing and the file write run on
// the pool, in a put slot, without the database lock), then commits `row`
// naming it through `put` in the bodies connection's next group; the reply is
// the blob key, sent only once the row is committed.
//
// From the blob write to the row's commit the blob clean-up must not run, or
// it could remove the blob before the row naming it is in. The clean-up's
// lock is taken shared here, on the pool (it can wait for a clean-up), and
// travels with the put until its group has committed.
using GcHold = std::unique_ptr<offline::BlobGcLock::SharedGuard>;

// What the pool phase of a blob put hands back to its coroutine: the key to write into the row,
// the connection the row is committed on, and the hold that keeps the clean-up away until then.
struct StoredBlob {
  std::string key;
  offline::SharedConnection conn;
  GcHold gc;
};

auto blob_put_job(OfflineStore* store, std::string data) {
  return [store, data = std::move(data)]() -> Result<StoredBlob> {
    // Taken before the blob is written, so there is no moment at which the blob exists without the
    // hold. The pointer lets the hold move out with the StoredBlob while the guard itself stays in
    // place. On either error return below, it goes out of scope and the clean-up may run again.
    auto gc = std::make_unique<offline::BlobGcLock::SharedGuard>(offline::blob_gc_lock());
    auto key = store->put_blob_base64(data);
    if (!key) return std::unexpected(key.error());
    // Opening the database can block, so it is done here on the pool and not in the coroutine. By
    // now the blob is written: if the open fails, the command reports the error and no row is
    // added for that blob.
    auto conn = store->open_bodies_db();
    if (!conn) return std::unexpected(conn.error());
    return StoredBlob{std::move(*key), std::move(*conn), std::move(gc)};
  };
}

template <class Row, class Put>
offline::GroupWrite row_write(Row row, Put put) {
  // Binds a row and its put function into the one-argument form the queue's group write takes. The
  // closure owns both, because the queue calls it later. It is not mutable, so `put` must be
  // callable as a const object and sees the row as const.
  return [row = std::move(row), put = std::move(put)](db::Connection& c) { return put(c, row); };
}

template <class Row, class Put>
asio::awaitable<Reply> put_blob_row(OfflineStore* store, std::string data, Row row, Put put) {
  // The awaitable is put in a named local and awaited on the next line, here and in the other
  // coroutines, which follows the coroutine rule noted at on_pool.
  auto slot_wait = offline_common::put_slot();
  auto slot = co_await std::move(slot_wait);
  auto job = blob_put_job(store, std::move(data));
  auto stored = co_await on_pool(std::move(job));
  // The slot covers only the pool work. If it were kept until the commit, a machine with 4 cores
  // could have no more than 4 puts waiting for a group, and a slow commit would stop new puts from
  // being prepared. It is given back before the error check, so a failed put does not hold it
  // either.
  slot.release();
  if (!stored) co_return std::unexpected(stored.error());
  // Callers pass the row with an empty blob key, since the key is known only after the store has
  // written the blob. It must be set before the row moves into the write below.
  row.blob_sha256 = stored->key;
  auto write = row_write(std::move(row), std::move(put));
  // The connection moves into the queue here, so afterwards only the key and the clean-up hold of
  // `stored` are used.
  auto committing = store->bodies_queue().write(std::move(stored->conn), std::move(write));
  Result<void> committed = co_await std::move(committing);
  // The group's outcome is known now, committed or failed, and the hold is dropped for both. An
  // earlier reset would let a clean-up run while the row is still uncommitted.
  stored->gc.reset();
  if (!committed) co_return std::unexpected(committed.error());
  co_return records::json_quote(stored->key);
}

// Reads a blob-backed row and records its read time in one job of the
// bodies queue; the blob's bytes, when asked for, are read after that job, so
// a large blob holds up no other command of the database. A missing row
// answers null.
template <class GetRow, class Touch>
auto row_read_job(OfflineStore* store, GetRow get_row, Touch touch) {
  return [store, get_row = std::move(get_row), touch = std::move(touch)]() {
    using Out = std::invoke_result_t<GetRow&, db::Connection&>;
    auto conn = store->open_bodies_db();
    // The lambda has no declared return type, so its returns must agree. The error is wrapped in
    // Out to match what locked() returns below.
    if (!conn) return Out(std::unexpected(conn.error()));
    // One lock period for the read and its read time.
    return locked(*conn, [&](db::Connection& c) -> Out {
      Out row = get_row(c);
      // The read time is recorded only for a row that was found: the first test rules out a failed
      // read, the second a missing row. The touch callables return nothing, so the row is returned
      // whatever became of its read time.
      if (row && *row) touch(c);
      return row;
    });
  };
}

inline auto blob_read_job(OfflineStore* store, std::string key) {
  return [store, key = std::move(key)] { return store->read_blob_base64(key); };
}

template <class GetRow, class Touch, class EncodeRow>
asio::awaitable<Reply> get_blob_row(OfflineStore* store, bool include_data, GetRow get_row, Touch touch,
                                    EncodeRow enc) {
  // Only the row and its read time go through the queue. The missing-row answer comes before the
  // blob step, so a missing row costs no pool job.
  auto read = row_read_job(store, std::move(get_row), std::move(touch));
  auto reading = store->bodies_queue().run(std::move(read));
  auto row = co_await std::move(reading);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return dispatch::reply_null();
  std::optional<std::string> data;
  if (include_data) {
    // The key is copied, not moved, because the encoder still needs the complete row afterwards.
    auto blob = blob_read_job(store, (*row)->blob_sha256);
    auto bytes = co_await on_pool(std::move(blob));
    if (!bytes) co_return std::unexpected(bytes.error());
    // The read can succeed with no value when the blob is not there, for instance because it was
    // removed after the row job ended. `data` then stays empty, as if the bytes had not been asked
    // for, and the row is still sent.
    data = std::move(*bytes);
  }
  co_return enc(**row, data);
}

Result<offline::MessageKey> read_key(const Args& args) {
  // The arguments are checked one by one, so if several are missing the error names accountId
  // first, then folder, then uid. Nothing is taken out of `args`, and a caller can go on to read
  // more from it, as read_part_key does.
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto folder = args.text("folder");
  if (!folder) return std::unexpected(folder.error());
  auto uid = args.text("uid");
  if (!uid) return std::unexpected(uid.error());
  return offline::MessageKey{std::move(*account_id), std::move(*folder), std::move(*uid)};
}

// ---- stored bodies ---------------------------------------------------------

Result<offline::BodyInput> read_body(const Args& args) {
  // The four parts are all optional, and an absent one stays an empty optional. A body with none
  // of them still gets through here; prepare_body receives it like the rest.
  auto html = args.opt_text("html");
  if (!html) return std::unexpected(html.error());
  auto text = args.opt_text("text");
  if (!text) return std::unexpected(text.error());
  auto cid_json = args.opt_text("cidJson");
  if (!cid_json) return std::unexpected(cid_json.error());
  auto headers_json = args.opt_text("headersJson");
  if (!headers_json) return std::unexpected(headers_json.error());
  // Matched by position, and the four values have the same type, so their order must follow the
  // fields of BodyInput.
  return offline::BodyInput{std::move(*html), std::move(*text), std::move(*cid_json), std::move(*headers_json)};
}

// The connection first (its error comes before the compressor's), then the
// CPU work of the put.
auto body_prepare_job(OfflineStore* store, offline::MessageKey key, offline::BodyInput body) {
  // The lambda is mutable because it moves the key and the body out of itself into prepare_body.
  // It can therefore do its work only once.
  return [store, key = std::move(key),
          body = std::move(body)]() mutable -> Result<std::pair<offline::SharedConnection, offline::PreparedBody>> {
    auto conn = store->open_bodies_db();
    if (!conn) return std::unexpected(conn.error());
    auto prepared = offline::prepare_body(std::move(key), std::move(body));
    if (!prepared) return std::unexpected(prepared.error());
    return std::pair{std::move(*conn), std::move(*prepared)};
  };
}

offline::GroupWrite body_write(offline::PreparedBody body) {
  // The time is read when the queue runs the write, not when the command arrived, so a wait for a
  // slot or a group does not make the stored time older.
  return [body = std::move(body)](db::Connection& c) { return offline::write_prepared_body(c, body, now_unix_ms()); };
}

// Follows the phases of put_blob_row, but with a prepared body in place of a blob key, no clean-up
// hold, and null as the reply. `args` is taken by value, as in the other coroutine handlers: the
// frame lives on after the first suspension, when a reference to the caller's arguments could
// dangle. `store` is a reference and must outlive the command.
asio::awaitable<Reply> offline_body_put(OfflineStore& store, Args args) {
  VELTO_OFFLINE_CO_ARG(key, read_key(args));
  VELTO_OFFLINE_CO_ARG(body, read_body(args));
  auto slot_wait = offline_common::put_slot();
  auto slot = co_await std::move(slot_wait);
  auto job = body_prepare_job(&store, std::move(key), std::move(body));
  auto prepared = co_await on_pool(std::move(job));
  slot.release();
  if (!prepared) co_return std::unexpected(prepared.error());
  auto write = body_write(std::move(prepared->second));
  // The connection opened in the pool phase is handed over with the write, so the queue commits
  // the body in the database that was current when the put was prepared.
  auto committing = store.bodies_queue().write(std::move(prepared->first), std::move(write));
  Result<void> committed = co_await std::move(committing);
  co_return null_reply(committed);
}

Reply offline_body_get(OfflineStore& store, Args& args) {
  VELTO_ARG(key, read_key(args));
  auto row = with_bodies(store, [&](db::Connection& c) { return offline::get_body(c, key, now_unix_ms()); });
  if (!row) return std::unexpected(row.error());
  if (!*row) return dispatch::reply_null();
  // The lock is released by now, but the handler is still inside its queue job, so the next job of
  // the bodies database starts only after this reply is encoded.
  return offline::encode_stored_body(**row);
}

Reply offline_body_get_many(OfflineStore& store, Args& args) {
  VELTO_ARG(account_id, args.text("accountId"));
  VELTO_ARG(folder, args.text("folder"));
  VELTO_ARG(uids, args.text_list("uids"));
  // With no uids there is nothing to look up, and the answer comes without opening the database.
  // The other arguments are read first, so a missing folder is still an error.
  if (uids.empty()) return std::string("[]");
  auto items =
      with_bodies(store, [&](db::Connection& c) { return offline::get_bodies(c, account_id, folder, uids); });
  return encode(items, offline::encode_body_batch);
}

Reply offline_body_has(OfflineStore& store, Args& args) {
  VELTO_ARG(key, read_key(args));
  return bool_reply(with_bodies(store, [&](db::Connection& c) { return offline::has_body(c, key); }));
}

Reply offline_body_delete(OfflineStore& store, Args& args) {
  VELTO_ARG(key, read_key(args));
  return bool_reply(with_bodies(store, [&](db::Connection& c) { return offline::delete_body(c, key); }));
}

Reply offline_body_delete_batch(OfflineStore& store, Args& args) {
  VELTO_ARG(account_id, args.text("accountId"));
  VELTO_ARG(folder, args.text("folder"));
  VELTO_ARG(uids, args.text_list("uids"));
  // An empty list deletes nothing; it does not stand for the whole folder, which has its own wipe
  // command. The text has the same form as a count written by i64_reply.
  if (uids.empty()) return std::string("0");
  auto n = with_bodies(store, [&](db::Connection& c) { return offline::delete_bodies(c, account_id, folder, uids); });
  return i64_reply(n);
}

// ---- search ------------------------------------------------------------------

Result<offline::BodySearchRequest> read_search(const Args& args, bool with_order) {
  // Shared by the search and its count. The count passes `with_order` as false, so `limit` and
  // `orderBy` are not read at all and a bad value in them cannot make it fail. For the search an
  // absent limit becomes 500, a limit sent as 0 stays 0, and an absent order is treated like an
  // unknown one.
  offline::BodySearchRequest req;
  auto query = args.text("query");
  if (!query) return std::unexpected(query.error());
  auto account_id = args.opt_text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto folder = args.opt_text("folder");
  if (!folder) return std::unexpected(folder.error());
  req.query = std::move(*query);
  req.account_id = std::move(*account_id);
  req.folder = std::move(*folder);
  if (with_order) {
    auto limit = args.opt_integer("limit");
    if (!limit) return std::unexpected(limit.error());
    auto order = args.opt_text("orderBy");
    if (!order) return std::unexpected(order.error());
    req.limit = limit->value_or(500);
    // Only the exact text "date" orders by date; anything else is relevance.
    req.by_date = *order && **order == "date";
  }
  return req;
}

Reply offline_body_search(OfflineStore& store, Args& args) {
  VELTO_ARG(req, read_search(args, true));
  if (offline::search_query_is_blank(req.query)) return std::string("[]");
  auto hits = with_bodies(store, [&](db::Connection& c) { return offline::search_bodies(c, req); });
  return encode(hits, offline::encode_search_hits);
}

Reply offline_body_search_count(OfflineStore& store, Args& args) {
  VELTO_ARG(req, read_search(args, false));
  // Keeps the count in step with the search: a blank query gives an empty list there and 0 here,
  // in both cases without opening the database.
  if (offline::search_query_is_blank(req.query)) return std::string("0");
  return i64_reply(with_bodies(store, [&](db::Connection& c) { return offline::count_body_hits(c, req); }));
}

Reply offline_body_search_backfill(OfflineStore& store, Args&) {
  return i64_reply(with_bodies(store, [](db::Connection& c) { return offline::backfill_body_index(c); }));
}

// ---- eviction, wipes, statistics --------------------------------------------

Reply offline_body_evict_lru(OfflineStore& store, Args& args) {
  VELTO_ARG(bytes, args.integer("bytesToFree"));
  return i64_reply(with_bodies(store, [&](db::Connection& c) { return offline::evict_lru(c, bytes); }));
}

Reply offline_body_wipe_all(OfflineStore& store, Args&) {
  return i64_reply(with_bodies(store, [](db::Connection& c) { return offline::wipe_all(c); }));
}

Reply offline_body_wipe_folder(OfflineStore& store, Args& args) {
  VELTO_ARG(account_id, args.text("accountId"));
  VELTO_ARG(folder, args.text("folder"));
  return i64_reply(
      with_bodies(store, [&](db::Connection& c) { return offline::wipe_folder(c, account_id, folder); }));
}

Reply offline_body_stats(OfflineStore& store, Args&) {
  auto stats = with_bodies(store, [](db::Connection& c) { return offline::body_stats(c); });
  return encode(stats, offline::encode_body_stats);
}

Reply offline_body_stats_by_folder(OfflineStore& store, Args&) {
  auto stats = with_bodies(store, [](db::Connection& c) { return offline::body_stats_by_folder(c); });
  return encode(stats, offline::encode_body_folder_stats);
}

// ---- attachments -------------------------------------------------------------

Result<offline::AttachmentKey> read_part_key(const Args& args) {
  // The message key is read first, so its errors come before one about partId. Its three texts are
  // then moved into the longer key, as `key` is not used again.
  auto key = read_key(args);
  if (!key) return std::unexpected(key.error());
  auto part_id = args.text("partId");
  if (!part_id) return std::unexpected(part_id.error());
  return offline::AttachmentKey{std::move(key->account_id), std::move(key->folder), std::move(key->uid),
                                std::move(*part_id)};
}

// Binds the attachment's key and leaves the connection and the row as parameters, the form in
// which row_write calls it. The row carries no key of its own. The time is taken when the group
// runs.
auto attachment_put(offline::AttachmentKey key) {
  return [key = std::move(key)](db::Connection& c, const offline::AttachmentRow& r) {
    return offline::write_attachment_row(c, key, r, now_unix_ms());
  };
}

asio::awaitable<Reply> offline_attachment_put(OfflineStore& store, Args args) {
  VELTO_OFFLINE_CO_ARG(key, read_part_key(args));
  VELTO_OFFLINE_CO_ARG(filename, args.opt_text("filename"));
  VELTO_OFFLINE_CO_ARG(mime, args.opt_text("mime"));
  VELTO_OFFLINE_CO_ARG(size, args.integer("size"));
  VELTO_OFFLINE_CO_ARG(data, args.take_text("dataB64"));
  // The size is the number the caller sent, not one measured from `data`. The last field is the
  // blob key, left empty for put_blob_row to fill in.
  offline::AttachmentRow row{std::move(filename), std::move(mime), size, {}};
  auto put = attachment_put(std::move(key));
  auto storing = put_blob_row(&store, std::move(data), std::move(row), std::move(put));
  co_return co_await std::move(storing);
}

auto attachment_row_get(offline::AttachmentKey key) {
  return [key = std::move(key)](db::Connection& c) { return offline::get_attachment_row(c, key); };
}

auto attachment_touch(offline::AttachmentKey key) {
  // The braces drop whatever touch_attachment returns, so row_read_job has no outcome to check.
  // The time is that of the queue job, not of the command's arrival.
  return [key = std::move(key)](db::Connection& c) { offline::touch_attachment(c, key, now_unix_ms()); };
}

asio::awaitable<Reply> offline_attachment_get(OfflineStore& store, Args args) {
  VELTO_OFFLINE_CO_ARG(key, read_part_key(args));
  VELTO_OFFLINE_CO_ARG(include_data, args.boolean("includeData"));
  // The key is copied into the first callable and moved into the second. In the other order the
  // row would be looked up with a key already moved from.
  auto get_row = attachment_row_get(key);
  auto touch = attachment_touch(std::move(key));
  auto reading = get_blob_row(&store, include_data, std::move(get_row), std::move(touch),
                              &offline::encode_stored_attachment);
  co_return co_await std::move(reading);
}

Reply offline_attachment_has(OfflineStore& store, Args& args) {
  VELTO_ARG(key, read_part_key(args));
  return bool_reply(with_bodies(store, [&](db::Connection& c) { return offline::has_attachment(c, key); }));
}

Reply offline_attachment_stats(OfflineStore& store, Args&) {
  auto usage = with_bodies(store, [](db::Connection& c) { return offline::attachment_stats(c); });
  return encode(usage, records::encode_blob_usage_reply);
}

// ---- backfill bookkeeping ------------------------------------------------------

Reply offline_body_missing_uids(OfflineStore& store, Args& args) {
  VELTO_ARG(account_id, args.text("accountId"));
  VELTO_ARG(folder, args.text("folder"));
  VELTO_ARG(candidates, args.text_list("candidateUids"));
  // Without candidates none can be missing, so the empty list is sent before the database is
  // opened.
  if (candidates.empty()) return std::string("[]");
  auto missing = with_bodies(
      store, [&](db::Connection& c) { return offline::missing_body_uids(c, account_id, folder, candidates); });
  if (!missing) return std::unexpected(missing.error());
  std::string out = "[";
  for (std::size_t i = 0; i < missing->size(); ++i) {
    // A comma goes before each element but the first. With "7" and "9" missing, i = 0 writes "7"
    // alone and i = 1 writes a comma and "9", which gives ["7","9"]; with none missing the loop is
    // skipped and the reply is [].
    if (i) out.push_back(',');
    records::json_write_str(out, (*missing)[i]);
  }
  out.push_back(']');
  return out;
}

Reply offline_backfill_stamp_get(OfflineStore& store, Args& args) {
  VELTO_ARG(account_id, args.text("accountId"));
  VELTO_ARG(folder, args.text("folder"));
  auto stamp =
      with_bodies(store, [&](db::Connection& c) { return offline::backfill_stamp_get(c, account_id, folder); });
  if (!stamp) return std::unexpected(stamp.error());
  // A folder with no stamp is answered with null, which the caller can tell apart from a read
  // error.
  if (!*stamp) return dispatch::reply_null();
  return records::json_quote(**stamp);
}

Reply offline_backfill_stamp_set(OfflineStore& store, Args& args) {
  VELTO_ARG(account_id, args.text("accountId"));
  VELTO_ARG(folder, args.text("folder"));
  VELTO_ARG(sync_id, args.text("syncId"));
  return null_reply(with_bodies(store, [&](db::Connection& c) {
    return offline::backfill_stamp_set(c, account_id, folder, sync_id, now_unix_ms());
  }));
}

Reply offline_find_bodies_needing_attachment_backfill(OfflineStore& store, Args& args) {
  VELTO_ARG(limit, args.opt_integer("limit"));
  // Only an absent limit becomes 5000. The count command below takes no limit, so its number need
  // not match the length of this list.
  const std::int64_t n = limit.value_or(5000);
  auto rows = with_bodies(store, [&](db::Connection& c) { return offline::find_attachment_backfill(c, n); });
  return encode(rows, offline::encode_attachment_backfill);
}

Reply offline_count_bodies_needing_attachment_backfill(OfflineStore& store, Args&) {
  return i64_reply(with_bodies(store, [](db::Connection& c) { return offline::count_attachment_backfill(c); }));
}

// ---- module items ----------------------------------------------------------------

Result<offline::ModuleItemKey> read_item_key(const Args& args) {
  // Checked in the order module, accountId, itemId, and the first failure is the one reported. The
  // three are matched to ModuleItemKey by position and are all text, so their order matters.
  auto module = args.text("module");
  if (!module) return std::unexpected(module.error());
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto item_id = args.text("itemId");
  if (!item_id) return std::unexpected(item_id.error());
  return offline::ModuleItemKey{std::move(*module), std::move(*account_id), std::move(*item_id)};
}

Reply offline_module_put(OfflineStore& store, Args& args) {
  VELTO_ARG(key, read_item_key(args));
  // The raw text is written within this handler's single queue job; a module item has no pool
  // phase, slot or clean-up hold. An absent `parsedJson` or `serverMtime` is passed on as an empty
  // optional.
  VELTO_ARG(raw, args.take_text("raw"));
  VELTO_ARG(parsed_json, args.opt_text("parsedJson"));
  VELTO_ARG(server_mtime, args.opt_integer("serverMtime"));
  return null_reply(with_bodies(
      store, [&](db::Connection& c) { return offline::put_module_item(c, key, raw, parsed_json, server_mtime); }));
}

Reply offline_module_get(OfflineStore& store, Args& args) {
  VELTO_ARG(key, read_item_key(args));
  auto item = with_bodies(store, [&](db::Connection& c) { return offline::get_module_item(c, key); });
  if (!item) return std::unexpected(item.error());
  if (!*item) return dispatch::reply_null();
  return offline::encode_module_item(**item);
}

Reply offline_module_get_all(OfflineStore& store, Args& args) {
  // There is no itemId here: the two arguments select the items of one module in one account, so
  // read_item_key does not fit.
  VELTO_ARG(module, args.text("module"));
  VELTO_ARG(account_id, args.text("accountId"));
  auto items =
      with_bodies(store, [&](db::Connection& c) { return offline::get_module_items(c, module, account_id); });
  return encode(items, offline::encode_module_items);
}

Reply offline_module_delete(OfflineStore& store, Args& args) {
  VELTO_ARG(key, read_item_key(args));
  return bool_reply(with_bodies(store, [&](db::Connection& c) { return offline::delete_module_item(c, key); }));
}

// ---- stored files ------------------------------------------------------------------

auto file_put(std::string path) {
  // The path is the row's whole key, without an account or folder. FileRow does not contain it, so
  // the closure carries it to the write.
  return [path = std::move(path)](db::Connection& c, const offline::FileRow& r) {
    return offline::put_file(c, path, r, now_unix_ms());
  };
}

asio::awaitable<Reply> offline_file_put(OfflineStore& store, Args args) {
  VELTO_OFFLINE_CO_ARG(path, args.text("path"));
  VELTO_OFFLINE_CO_ARG(size, args.integer("size"));
  VELTO_OFFLINE_CO_ARG(mtime, args.opt_integer("mtime"));
  VELTO_OFFLINE_CO_ARG(data, args.take_text("dataB64"));
  // An absent `mtime` stays empty. The blob key comes last and is filled in by put_blob_row once
  // the blob is stored.
  offline::FileRow row{size, mtime, {}};
  auto put = file_put(std::move(path));
  auto storing = put_blob_row(&store, std::move(data), std::move(row), std::move(put));
  co_return co_await std::move(storing);
}

auto file_row_get(std::string path) {
  return [path = std::move(path)](db::Connection& c) { return offline::get_file_row(c, path); };
}

auto file_touch(std::string path) {
  return [path = std::move(path)](db::Connection& c) { offline::touch_file(c, path, now_unix_ms()); };
}

auto file_encode(std::string path) {
  // get_blob_row calls its encoder with a row and the optional data. encode_stored_file also needs
  // the path, which the row lacks, so it is bound here; the attachment encoder fits that call as
  // it is.
  return [path = std::move(path)](const offline::FileRow& row, const std::optional<std::string>& data) {
    return offline::encode_stored_file(path, row, data);
  };
}

asio::awaitable<Reply> offline_file_get(OfflineStore& store, Args args) {
  VELTO_OFFLINE_CO_ARG(path, args.text("path"));
  VELTO_OFFLINE_CO_ARG(include_data, args.boolean("includeData"));
  // Three callables need the path, so it is copied into the first two and moved only into the
  // last.
  auto get_row = file_row_get(path);
  auto touch = file_touch(path);
  auto enc = file_encode(std::move(path));
  auto reading = get_blob_row(&store, include_data, std::move(get_row), std::move(touch), std::move(enc));
  co_return co_await std::move(reading);
}

Reply offline_file_has(OfflineStore& store, Args& args) {
  VELTO_ARG(path, args.text("path"));
  return bool_reply(with_bodies(store, [&](db::Connection& c) { return offline::has_file(c, path); }));
}

Reply offline_file_stats(OfflineStore& store, Args&) {
  auto usage = with_bodies(store, [](db::Connection& c) { return offline::file_stats(c); });
  return encode(usage, records::encode_blob_usage_reply);
}

#undef VELTO_ARG

// coroutine() entries have no plain handler and no database need, because they choose between pool
// and queue themselves for each phase. The plain entries all use with_bodies and are marked
// Needs::bodies to take their turn in the queue. A blob put written as a plain entry would keep
// the whole database waiting while it decodes and writes its file.
constexpr offline_common::Entry kHandlers[] = {
    offline_common::coroutine("offline_body_put", &offline_body_put),
    {"offline_body_get", &offline_body_get, Needs::bodies},
    {"offline_body_get_many", &offline_body_get_many, Needs::bodies},
    {"offline_body_has", &offline_body_has, Needs::bodies},
    {"offline_body_delete", &offline_body_delete, Needs::bodies},
    {"offline_body_delete_batch", &offline_body_delete_batch, Needs::bodies},
    {"offline_body_search", &offline_body_search, Needs::bodies},
    {"offline_body_search_count", &offline_body_search_count, Needs::bodies},
    {"offline_body_search_backfill", &offline_body_search_backfill, Needs::bodies},
    {"offline_body_evict_lru", &offline_body_evict_lru, Needs::bodies},
    {"offline_body_wipe_all", &offline_body_wipe_all, Needs::bodies},
    {"offline_body_wipe_folder", &offline_body_wipe_folder, Needs::bodies},
    {"offline_body_stats", &offline_body_stats, Needs::bodies},
    {"offline_body_stats_by_folder", &offline_body_stats_by_folder, Needs::bodies},
    offline_common::coroutine("offline_attachment_put", &offline_attachment_put),
    offline_common::coroutine("offline_attachment_get", &offline_attachment_get),
    {"offline_attachment_has", &offline_attachment_has, Needs::bodies},
    {"offline_attachment_stats", &offline_attachment_stats, Needs::bodies},
    {"offline_body_missing_uids", &offline_body_missing_uids, Needs::bodies},
    {"offline_backfill_stamp_get", &offline_backfill_stamp_get, Needs::bodies},
    {"offline_backfill_stamp_set", &offline_backfill_stamp_set, Needs::bodies},
    {"offline_find_bodies_needing_attachment_backfill", &offline_find_bodies_needing_attachment_backfill, Needs::bodies},
    {"offline_count_bodies_needing_attachment_backfill", &offline_count_bodies_needing_attachment_backfill, Needs::bodies},
    {"offline_module_put", &offline_module_put, Needs::bodies},
    {"offline_module_get", &offline_module_get, Needs::bodies},
    {"offline_module_get_all", &offline_module_get_all, Needs::bodies},
    {"offline_module_delete", &offline_module_delete, Needs::bodies},
    offline_common::coroutine("offline_file_put", &offline_file_put),
    offline_common::coroutine("offline_file_get", &offline_file_get),
    {"offline_file_has", &offline_file_has, Needs::bodies},
    {"offline_file_stats", &offline_file_stats, Needs::bodies},
};

}  // namespace

// The first refused command ends the registration with its error, and the commands before it are
// registered by then. The handlers and coroutines work through a pointer to `store`, so it must
// live longer than they do.
Result<void> register_offline_message_commands(dispatch::Dispatcher& dispatcher, offline::OfflineStore& store) {
  return offline_common::register_handlers(dispatcher, store, kHandlers);
}

Result<void> register_offline_message_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  return register_offline_message_commands(dispatcher, offline::offline_store());
}

}  // namespace velto::commands
