// Typed server responses (RFC 3501 section 7, RFC 9051 section 7): what the
// parser yields for each complete response, literals already read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::imap {

enum class Status { ok, no, bad, preauth, bye };

// APPENDUID and COPYUID (RFC 4315 section 3).
struct AppendUid {
  std::uint32_t uid_validity = 0;
  std::string uid_set;                // as sent; one number for a single APPEND
  std::optional<std::uint32_t> uid;   // set when uid_set is one number
};
struct CopyUid {
  std::uint32_t uid_validity = 0;
  std::string source_set;
  std::string destination_set;
};

// A response code in brackets (RFC 3501 section 7.1). Codes this client does
// not know keep only their name and argument text; known codes whose
// arguments cannot be read keep their typed fields empty.
struct ResponseCode {
  std::string name;  // upper-cased, e.g. "UIDVALIDITY"
  std::string args;  // the text after the name, up to the closing bracket
  std::optional<std::uint32_t> number;     // UIDVALIDITY, UIDNEXT, UNSEEN
  std::vector<std::string> capabilities;   // CAPABILITY
  std::vector<std::string> flags;          // PERMANENTFLAGS
  std::optional<AppendUid> append_uid;     // APPENDUID
  std::optional<CopyUid> copy_uid;         // COPYUID
};

// OK, NO, BAD, PREAUTH or BYE; tagged (completion) or untagged.
struct StatusResponse {
  std::string tag;  // empty for an untagged response
  Status status = Status::ok;
  std::optional<ResponseCode> code;
  std::string text;  // human-readable text after the code
  [[nodiscard]] bool tagged() const { return !tag.empty(); }
};

struct ContinuationRequest {
  std::string text;
};

struct ExistsData { std::uint32_t count = 0; };
struct RecentData { std::uint32_t count = 0; };
struct ExpungeData { std::uint32_t sequence = 0; };

struct EnvelopeAddress {
  std::optional<std::string> name, adl, mailbox, host;
};
using AddressList = std::optional<std::vector<EnvelopeAddress>>;  // NIL is empty

// RFC 3501 section 7.4.2: every field as the server sent it (bytes, not decoded).
struct Envelope {
  std::optional<std::string> date, subject;
  AddressList from, sender, reply_to, to, cc, bcc;
  std::optional<std::string> in_reply_to, message_id;
};

// One BODY[section]<origin> item; `section` is the text between the brackets as sent.
struct BodySection {
  std::string section;
  std::optional<std::uint32_t> origin;
  std::optional<std::string> data;  // NIL is empty
};

struct FetchData {
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // as sent, e.g. "\Seen", "$Forwarded"
  std::optional<Envelope> envelope;
  std::optional<std::uint64_t> rfc822_size;
  std::optional<std::string> internal_date;
  std::optional<std::string> rfc822;
  std::vector<BodySection> sections;

  // The data of BODY[name], the name compared without regard to ASCII case,
  // double quotes or runs of white space; the first match wins. Null when the
  // item is absent or NIL.
  [[nodiscard]] const std::string* section(std::string_view name) const;
};

struct ListData {
  std::vector<std::string> attributes;  // as sent, e.g. "\HasNoChildren"
  std::optional<std::string> delimiter;  // NIL is empty
  std::string mailbox;                   // exactly as sent (modified UTF-7)
  bool lsub = false;
};

struct SearchData { std::vector<std::uint32_t> ids; };
struct FlagsData { std::vector<std::string> flags; };
struct CapabilityData { std::vector<std::string> capabilities; };

struct QuotaResource {
  std::string name;  // e.g. "STORAGE", as sent
  std::uint64_t usage = 0;
  std::uint64_t limit = 0;
};
struct QuotaData {
  std::string root;
  std::vector<QuotaResource> resources;
};
struct QuotaRootData {
  std::string mailbox;
  std::vector<std::string> roots;
};

// Any untagged response this client does not read (STATUS, ENABLED, ID, ...).
struct OtherData {
  std::string name;  // upper-cased keyword
  std::string line;  // the first line as sent, without CRLF
};

using Response = std::variant<StatusResponse, ContinuationRequest, ExistsData, RecentData, ExpungeData,
                              FetchData, ListData, SearchData, FlagsData, CapabilityData, QuotaData,
                              QuotaRootData, OtherData>;

}  // namespace velto::imap
