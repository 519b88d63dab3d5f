// JSON forms of the message records.
#include "records/message_json.hpp"

#include "records/address_json.hpp"
#include "records/json_text.hpp"
#include "records/record_schemas.hpp"

namespace velto::records {
namespace {

// Gives the message records their JSON forms in two ways: as Json values, whose members are sorted
// by key, and, for attachment lists, also as text whose members keep the order of the calls. Both
// follow the nesting of the records: a part may hold an inner message, which has its own list of
// parts, and a mailbox node holds child nodes. The recursion ends at a part without an inner
// message or a node without children. Attachment text can be read back into records, so the keys
// written must stay in step with those the reading side looks up.
Json inner_email_to_json(const InnerEmail& inner);

Json attachment_to_json(const AttachmentInfo& part) {
  Json o = Json::object();
  json_object_put_text(o, "id", part.id);
  json_object_put_text(o, "filename", part.filename);
  json_object_put_text(o, "content_type", part.content_type);
  json_object_put_size(o, part.size);
  // From here on a member is left out when it has nothing to say, not written as null or false, so
  // a plain part has just id, filename, content_type and size. write_parts follows the same rule
  // for the text form.
  if (part.content_id) json_object_put_text(o, "content_id", *part.content_id);
  if (part.is_inline) json_object_put_bool(o, "inline", true);
  if (part.inner_email) o["inner_email"] = inner_email_to_json(*part.inner_email);
  return o;
}

Json inner_email_to_json(const InnerEmail& inner) {
  Json o = Json::object();
  json_object_put_text(o, "subject", inner.subject);
  json_object_put_text(o, "from", inner.from);
  json_object_put_text(o, "to", inner.to);
  json_object_put_text(o, "cc", inner.cc);
  json_object_put_text(o, "date", inner.date);
  json_object_put_text(o, "html_body", inner.html_body);
  json_object_put_text(o, "text_body", inner.text_body);
  // Closes the recursion: this call runs attachment_to_json on the parts, which returns here for a
  // message nested deeper. With no parts the member is still present, as an empty array.
  json_object_put_message_parts(o, inner.attachments);
  return o;
}

Json mailbox_node_to_json(const MailboxNode& node) {
  Json o = Json::object();
  json_object_put_text(o, "path", node.path);
  json_object_put_text(o, "name", node.name);
  json_object_put_text(o, "mailbox_type", node.mailbox_type);
  o["total"] = node.total;
  o["unseen"] = node.unseen;
  // Recurses through the list function, so a leaf gets an empty array and not a missing key.
  o["children"] = mailbox_tree_to_json(node.children);
  json_object_put_text_list(o, "attributes", node.attributes);
  return o;
}

// Declared ahead because write_inner_email and write_parts call each other.
void write_parts(JsonTextWriter& w, const std::vector<AttachmentInfo>& parts);

void write_inner_email(JsonTextWriter& w, const InnerEmail& inner) {
  w.begin_object();
  w.member_string("subject", inner.subject);
  w.member_string("from", inner.from);
  w.member_string("to", inner.to);
  w.member_string("cc", inner.cc);
  w.member_string("date", inner.date);
  w.member_string("html_body", inner.html_body);
  w.member_string("text_body", inner.text_body);
  w.key("attachments");
  write_parts(w, inner.attachments);
  w.end_object();
}

// Writes a complete array, so inside an object the caller must have written the key first. One
// plain part of 5 bytes gives
// [{"id":"1","filename":"a.txt","content_type":"text/plain","size":5}].
void write_parts(JsonTextWriter& w, const std::vector<AttachmentInfo>& parts) {
  w.begin_array();
  for (const auto& part : parts) {
    w.begin_object();
    w.member_string("id", part.id);
    w.member_string("filename", part.filename);
    w.member_string("content_type", part.content_type);
    w.member_unsigned("size", part.size);
    if (part.content_id) w.member_string("content_id", *part.content_id);
    if (part.is_inline) w.member_bool("inline", true);
    if (part.inner_email) {
      w.key("inner_email");
      write_inner_email(w, *part.inner_email);
    }
    w.end_object();
  }
  w.end_array();
}

}  // namespace

Json message_summaries_to_json(const std::vector<MessageSummary>& summaries) {
  Json array = Json::array();
  for (const auto& s : summaries) {
    Json o = Json::object();
    json_object_put_text(o, "uid", s.uid);
    json_object_put_text(o, "mailbox", s.mailbox);
    json_object_put_text(o, "subject", s.subject);
    json_object_put_address_list(o, "from", s.from);
    json_object_put_address_list(o, "to", s.to);
    json_object_put_address_list(o, "cc", s.cc);
    json_object_put_text(o, "date", s.date);
    json_object_put_text_list(o, "flags", s.flags);
    json_object_put_size(o, s.size);
    json_object_put_bool(o, "has_attachments", s.has_attachments);
    json_object_put_text(o, "preview", s.preview);
    array.push_back(std::move(o));
  }
  return array;
}

Json mailbox_tree_to_json(const std::vector<MailboxNode>& nodes) {
  Json array = Json::array();
  for (const auto& node : nodes) array.push_back(mailbox_node_to_json(node));
  return array;
}

void json_object_put_message_parts(Json& object, const std::vector<AttachmentInfo>& parts) {
  Json array = Json::array();
  for (const auto& part : parts) array.push_back(attachment_to_json(part));
  object["attachments"] = std::move(array);
}

Json message_detail_to_json(const MessageDetail& d) {
  Json o = Json::object();
  json_object_put_text(o, "uid", d.uid);
  json_object_put_text(o, "mailbox", d.mailbox);
  json_object_put_text(o, "subject", d.subject);
  json_object_put_address_list(o, "from", d.from);
  json_object_put_address_list(o, "to", d.to);
  json_object_put_address_list(o, "cc", d.cc);
  json_object_put_address_list(o, "bcc", d.bcc);
  json_object_put_text(o, "date", d.date);
  json_object_put_text_list(o, "flags", d.flags);
  json_object_put_text(o, "text_body", d.text_body);
  json_object_put_text(o, "html_body", d.html_body);
  json_object_put_message_parts(o, d.attachments);
  Json headers = Json::array();
  // A header becomes a two-element array, in list order, so a name that occurs twice keeps both
  // values; an object keyed by name would keep just one.
  for (const auto& [name, value] : d.headers) headers.push_back(Json::array({name, value}));
  o["headers"] = std::move(headers);
  return o;
}

std::string write_attachment_list_json(const std::vector<AttachmentInfo>& parts) {
  std::string out;
  JsonTextWriter w(out);
  // The writer holds a reference to out, not a copy, and write_parts closes the array it opens, so
  // out is complete when this call returns.
  write_parts(w, parts);
  return out;
}

// Takes the array form that write_attachment_list_json produces. A message nested in a part adds
// three levels (its object, its attachments array and a part object in that array), and these
// count towards the reader's limit of 127.
Result<std::vector<AttachmentInfo>> parse_attachment_list_json(std::string_view text) {
  return read_json_text<std::vector<AttachmentInfo>>(text);
}

}  // namespace velto::records
