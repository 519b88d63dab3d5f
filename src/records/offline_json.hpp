// Reply encoders of the offline store: results written straight into the
// reply text, objects in declaration order, no intermediate JSON value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/json_text.hpp"
#include "records/offline.hpp"

namespace velto::records {

std::string encode_outbox_rows_reply(const std::vector<OutboxRow>& rows);
std::string encode_blob_usage_reply(const BlobUsage& usage);
std::string encode_u32_reply(std::uint32_t value);
std::string encode_i64_reply(std::int64_t value);

// Adds the member "text_bytes" to the object being written.
void json_text_put_text_bytes(JsonTextWriter& writer, std::int64_t text_bytes);

}  // namespace velto::records
