// Reply encoders of the offline store.
#include "records/offline_json.hpp"

#include <fmt/format.h>

namespace velto::records {

// Writes the offline store's results straight into a string through a JsonTextWriter, or through
// fmt for bare numbers. The writer is told of each opening and closing, so every begin needs its
// matching end before the string is returned.
std::string encode_outbox_rows_reply(const std::vector<OutboxRow>& rows) {
  std::string out;
  // The 192 bytes per row are only an estimate that saves regrowth: 10 rows reserve 1922 bytes,
  // and longer rows still fit because the string grows. No rows reserve 2, the length of "[]".
  out.reserve(2 + rows.size() * 192);
  JsonTextWriter w(out);
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.member_signed("id", r.id);
    w.member_signed("ts", r.ts);
    w.member_string("account_id", r.account_id);
    w.member_string("kind", r.kind);
    w.member_string("target", r.target);
    w.member_string("args_json", r.args_json);  // kept as one string, never expanded
    w.member_optional_signed("base_ts", r.base_ts);
    w.member_string("status", r.status);
    w.member_signed("attempts", r.attempts);
    w.member_optional_signed("next_attempt_at", r.next_attempt_at);
    w.member_optional_string("last_error", r.last_error);
    w.member_optional_signed("done_ts", r.done_ts);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string encode_blob_usage_reply(const BlobUsage& usage) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.member_signed("count", usage.count);
  w.member_signed("bytes", usage.bytes);
  w.member_signed("unique_blobs", usage.unique_blobs);
  w.end_object();
  return out;
}

// A bare decimal number is a complete JSON text, so no writer is needed.
std::string encode_u32_reply(std::uint32_t value) { return fmt::format("{}", value); }

std::string encode_i64_reply(std::int64_t value) { return fmt::format("{}", value); }

void json_text_put_text_bytes(JsonTextWriter& writer, std::int64_t text_bytes) {
  writer.member_signed("text_bytes", text_bytes);
}

}  // namespace velto::records
