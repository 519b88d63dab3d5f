// The attachment text commands: extracting text from bytes the page hands
// over, the batch that extracts and indexes stored attachments, the progress
// counts, the two searches and the reset of unsupported rows. Each handler
// reads its arguments, calls the module, and writes its reply after the
// bodies lock is released.
#include "commands/offline_attachment_text.hpp"

#include <string>
#include <utility>

#include "attachment_text/batch.hpp"
#include "attachment_text/extractor.hpp"
#include "commands/offline_common.hpp"
#include "dispatch/reply.hpp"
#include "offline/attachment_text_index.hpp"
#include "offline/body_search.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"
#include "records/offline_json.hpp"

namespace velto::commands {
namespace {

using dispatch::Args;
using dispatch::Reply;
using offline::OfflineStore;
using offline_common::encode;
using offline_common::Needs;
using offline_common::with_bodies;

// Turns each command's arguments into a call on the attachment text module or the offline search
// and encodes the result as reply text. The progress, search and reset handlers are listed with
// Needs::bodies, so they run as jobs of the bodies queue and reach the connection through
// with_bodies. Extraction and the batch are listed without it and run directly on the blocking
// pool. Both searches share one body whose flag decides which arguments are read and how hits are
// encoded.
#define VELTO_ARG VELTO_OFFLINE_ARG

// The default number of hits of both searches.
constexpr std::uint64_t kDefaultSearchLimit = 200;

std::string encode_extraction(const attachment_text::ExtractionResult& r) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_string("text", r.text);
  w.member_string("extractor", r.extractor);
  w.member_optional_unsigned("pages", r.pages);
  w.member_bool("truncated", r.truncated);
  w.member_string("status", attachment_text::status_word(r.status));
  w.end_object();
  return out;
}

// Touches no database: the store is not used.
Reply extract_attachment_text(OfflineStore&, Args& args) {
  VELTO_ARG(bytes, args.take_byte_list("bytes"));
  VELTO_ARG(mime, args.text("mime"));
  VELTO_ARG(filename, args.text("filename"));
  // The view borrows the bytes without copying them, so `bytes` must stay alive and unchanged
  // until run_extractors has returned.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto result = attachment_text::run_extractors(attachment_text::extractor_registry(), view, mime, filename);
  return encode_extraction(result);
}

// The batch gets the store itself, not a locked connection, and its table entry names no database.
// It is therefore not one long job of the bodies queue, which would keep the other commands of
// that database waiting until the whole batch was done.
Reply offline_attachment_text_process_batch(OfflineStore& store, Args& args) {
  VELTO_ARG(limit, args.u32("limit"));
  return encode(attachment_text::process_attachment_text_batch(store, limit), attachment_text::encode_batch_counts);
}

Reply offline_attachment_text_progress(OfflineStore& store, Args&) {
  auto progress = with_bodies(store, [](db::Connection& c) -> Result<offline::AttachmentTextProgress> {
    return offline::attachment_text_progress(c);
  });
  return encode(progress, offline::encode_attachment_text_progress);
}

// Reads `query` and `limit` for both searches, and `folders` and `extensions` only when `full` is
// set; the plain search leaves those two lists empty without looking for them. An absent limit
// becomes 200, while a limit sent as 0 stays 0.
Result<offline::AttachmentTextSearch> read_search(const Args& args, bool full) {
  offline::AttachmentTextSearch req;
  req.full = full;
  auto query = args.text("query");
  if (!query) return std::unexpected(query.error());
  auto limit = args.opt_u64("limit");
  if (!limit) return std::unexpected(limit.error());
  req.query = std::move(*query);
  req.limit = limit->value_or(kDefaultSearchLimit);
  if (full) {
    auto folders = args.opt_text_list("folders");
    if (!folders) return std::unexpected(folders.error());
    auto extensions = args.opt_text_list("extensions");
    if (!extensions) return std::unexpected(extensions.error());
    // An absent list and an empty one reach the search as the same value, an empty vector.
    req.folders = folders->value_or(std::vector<std::string>{});
    req.extensions = extensions->value_or(std::vector<std::string>{});
  }
  return req;
}

Reply search(OfflineStore& store, Args& args, bool full) {
  // The arguments are checked before the blank test, so a bad limit is an error even when the
  // query is blank.
  VELTO_ARG(req, read_search(args, full));
  // A blank query finds nothing, without opening the database.
  if (offline::search_query_is_blank(req.query)) return std::string("[]");
  auto hits = with_bodies(store, [&](db::Connection& c) { return offline::search_attachment_text(c, req); });
  return encode(hits, [full](const auto& h) { return offline::encode_attachment_text_hits(h, full); });
}

Reply offline_attachment_text_search(OfflineStore& store, Args& args) { return search(store, args, false); }

Reply offline_attachment_text_search_full(OfflineStore& store, Args& args) { return search(store, args, true); }

Reply offline_attachment_text_reset_unsupported(OfflineStore& store, Args&) {
  auto n = with_bodies(store, [](db::Connection& c) { return attachment_text::reset_unsupported(c); });
  return encode(n, records::encode_u32_reply);
}

#undef VELTO_ARG

// A handler that calls with_bodies needs Needs::bodies here. Without it the handler would still
// compile, but it would run outside the queue and could block a pool thread waiting for the
// connection's lock.
constexpr offline_common::Entry kHandlers[] = {
    {"extract_attachment_text", &extract_attachment_text},
    {"offline_attachment_text_process_batch", &offline_attachment_text_process_batch},
    {"offline_attachment_text_progress", &offline_attachment_text_progress, Needs::bodies},
    {"offline_attachment_text_search", &offline_attachment_text_search, Needs::bodies},
    {"offline_attachment_text_search_full", &offline_attachment_text_search_full, Needs::bodies},
    {"offline_attachment_text_reset_unsupported", &offline_attachment_text_reset_unsupported, Needs::bodies},
};

}  // namespace

// The registered handlers keep a pointer to `store`, so it must outlive the dispatcher's use of
// them.
Result<void> register_offline_attachment_text_commands(dispatch::Dispatcher& dispatcher, offline::OfflineStore& store) {
  return offline_common::register_handlers(dispatcher, store, kHandlers);
}

Result<void> register_offline_attachment_text_commands(dispatch::Dispatcher& dispatcher,
                                                       const app::BridgeState& /*state*/) {
  return register_offline_attachment_text_commands(dispatcher, offline::offline_store());
}

}  // namespace velto::commands
