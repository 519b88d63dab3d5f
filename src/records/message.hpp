// Message records: listings, whole messages, the mailbox tree and the parts of
// a parsed message (which may hold attached messages to any depth).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/address.hpp"

namespace velto::records {

struct AttachmentInfo;

// A message attached to a message. `from`, `to` and `cc` are single texts,
// not address lists.
struct InnerEmail {
  std::string subject;
  std::string from;
  std::string to;
  std::string cc;
  std::string date;
  std::string html_body;
  std::string text_body;
  std::vector<AttachmentInfo> attachments;

  friend bool operator==(const InnerEmail&, const InnerEmail&) = default;
};

// One part of a parsed message: an attachment or an inline part.
struct AttachmentInfo {
  std::string id;  // the part's identifier within its message, as the mail backend assigns it
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::optional<std::string> content_id;
  bool is_inline = false;  // JSON key "inline" (a C++ keyword)
  std::optional<InnerEmail> inner_email;

  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// One message of a listing or of a search result.
struct MessageSummary {
  std::string uid;  // decimal digits
  std::string mailbox;
  std::string subject;
  std::vector<Address> from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::string date;
  std::vector<std::string> flags;
  std::uint64_t size = 0;
  bool has_attachments = false;
  std::string preview;

  friend bool operator==(const MessageSummary&, const MessageSummary&) = default;
};

// A header field as (name, value); a name may occur more than once in a list.
using HeaderField = std::pair<std::string, std::string>;

// One whole fetched message.
struct MessageDetail {
  std::string uid;
  std::string mailbox;
  std::string subject;
  std::vector<Address> from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::string date;
  std::vector<std::string> flags;
  std::string text_body;
  std::string html_body;
  std::vector<AttachmentInfo> attachments;
  std::vector<HeaderField> headers;

  friend bool operator==(const MessageDetail&, const MessageDetail&) = default;
};

// One mailbox of an account's mailbox tree.
struct MailboxNode {
  std::string path;  // the mailbox's full name
  std::string name;  // the node's own name
  std::string mailbox_type;
  std::uint32_t total = 0;
  std::uint32_t unseen = 0;
  std::vector<MailboxNode> children;  // empty for a leaf
  std::vector<std::string> attributes;

  friend bool operator==(const MailboxNode&, const MailboxNode&) = default;
};

}  // namespace velto::records
