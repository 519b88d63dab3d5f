// Mail addresses and the outgoing-message records the front-end sends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto::records {

// A mail address with its display name; neither part is validated.
struct Address {
  std::string name;   // may be empty
  std::string email;

  friend bool operator==(const Address&, const Address&) = default;
};

// One attachment of an outgoing message; the bytes travel as base64 text and
// are decoded by whoever builds the message.
struct AttachmentData {
  std::string filename;
  std::string content_type;
  std::string data_base64;

  friend bool operator==(const AttachmentData&, const AttachmentData&) = default;
};

// A message to send or to save as a draft. Only ever read, never written.
struct SendRequest {
  Address from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::string subject;
  std::string text_body;
  std::string html_body;
  std::vector<AttachmentData> attachments;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  bool save_to_sent = false;
  bool sign_message = false;
  bool encrypt_message = false;

  friend bool operator==(const SendRequest&, const SendRequest&) = default;
};

}  // namespace velto::records
