// JSON forms of the message records: reply values (keys sorted) for
// listings, whole messages and the mailbox tree, and the stored text form of
// a message's part list (declaration order) with its reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/json_value.hpp"
#include "records/message.hpp"

namespace velto::records {

// An array with one object per summary, in list order.
Json message_summaries_to_json(const std::vector<MessageSummary>& summaries);
// An array with one object per node, children in the same form.
Json mailbox_tree_to_json(const std::vector<MailboxNode>& nodes);
// One object for the whole message.
Json message_detail_to_json(const MessageDetail& detail);
// Adds "attachments": one object per part; "content_id" only when present,
// "inline" (true) only when inline, "inner_email" only when the part is a message.
void json_object_put_message_parts(Json& object, const std::vector<AttachmentInfo>& parts);

// The stored text form: compact, members in declaration order, "[]" when empty.
std::string write_attachment_list_json(const std::vector<AttachmentInfo>& parts);
// Reads the stored text form (one array, then only white space).
Result<std::vector<AttachmentInfo>> parse_attachment_list_json(std::string_view text);

}  // namespace velto::records
