// The nodes of a mailbox listing: one flat node per LIST response, or, while
// the server cannot be reached, per mailbox name the account cache knows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/error.hpp"
#include "imap/response.hpp"
#include "records/message.hpp"

namespace velto::imap {
class Session;
}

namespace velto::mail {

// LIST "" "*" on a logged-in session: every mailbox the server shows.
asio::awaitable<imap::ImapResult<std::vector<imap::ListData>>> list_all_mailboxes(imap::Session& session);

// A LIST attribute as the front-end names it: every leading backslash
// removed, then lower-cased ("\HasNoChildren" gives "hasnochildren").
std::string mailbox_attribute_word(std::string_view attribute);

// The last level of a decoded mailbox name: what follows its last "/", or,
// when there is none, its last "."; the whole name when it has neither. The
// server's own delimiter is not consulted, so "INBOX/Sent" and "INBOX.Sent"
// both give "Sent"; a name that ends with the separator gives "".
std::string mailbox_leaf_name(std::string_view decoded_path);

// path as sent, name from its display decoding, the attributes as words, the
// role from the first attribute that names one ("flagged" giving
// "important"), else from the name; counts 0 and no children.
records::MailboxNode mailbox_node_from_list(const imap::ListData& listed);

// The same for a name from the cache: no attributes, the role from the name.
records::MailboxNode mailbox_node_from_cached_name(std::string_view name);

}  // namespace velto::mail
