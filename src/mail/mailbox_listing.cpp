// Mailbox nodes from LIST responses and cached names.
#include "mail/mailbox_listing.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "imap/session.hpp"
#include "mail/mailbox_names.hpp"

namespace velto::mail {

// The "*" pattern matches across hierarchy levels, so nested mailboxes come back in the same flat
// list.
asio::awaitable<imap::ImapResult<std::vector<imap::ListData>>> list_all_mailboxes(imap::Session& session) {
  auto op = session.list("", "*");
  co_return co_await std::move(op);
}

namespace {

// Attribute words that decide a mailbox's role, in no particular order: the
// first of the mailbox's own attributes found here wins.
constexpr std::array<std::string_view, 9> kRoleWords = {"all",    "sent",    "junk",    "inbox",    "trash",
                                                        "drafts", "archive", "flagged", "important"};

}  // namespace

// Gives the form kRoleWords is written in: "\Sent" becomes "sent".
std::string mailbox_attribute_word(std::string_view attribute) {
  while (!attribute.empty() && attribute.front() == '\\') attribute.remove_prefix(1);
  return lower_case_text(attribute);
}

// A dot counts as separator only when there is no slash: "Work/v1.2" gives "v1.2", "INBOX.Sent"
// gives "Sent". A trailing separator gives an empty name.
std::string mailbox_leaf_name(std::string_view decoded_path) {
  std::size_t cut = decoded_path.rfind('/');
  if (cut == std::string_view::npos) cut = decoded_path.rfind('.');
  if (cut == std::string_view::npos) return std::string(decoded_path);
  return std::string(decoded_path.substr(cut + 1));
}

// Starts from the role guessed from the name, which stays unless an attribute names one.
records::MailboxNode mailbox_node_from_list(const imap::ListData& listed) {
  records::MailboxNode node = mailbox_node_from_cached_name(listed.mailbox);
  node.attributes.reserve(listed.attributes.size());
  for (const std::string& a : listed.attributes) node.attributes.push_back(mailbox_attribute_word(a));
  for (const std::string& word : node.attributes) {
    if (std::find(kRoleWords.begin(), kRoleWords.end(), word) != kRoleWords.end()) {
      // Both words end as one role: attributes "\HasNoChildren", "\Flagged" skip the first, match
      // "flagged" and store "important".
      node.mailbox_type = word == "flagged" ? "important" : word;
      break;
    }
  }
  return node;
}

records::MailboxNode mailbox_node_from_cached_name(std::string_view name) {
  records::MailboxNode node;
  // The path keeps the name undecoded, exactly as passed in; only the leaf name for display is
  // decoded. Decoding comes before the cut, so separators are looked for in the readable text.
  node.path = std::string(name);
  node.name = mailbox_leaf_name(decode_mailbox_display_name(name));
  // classify_mailbox decodes the name itself.
  node.mailbox_type = classify_mailbox(name);
  return node;
}

}  // namespace velto::mail
