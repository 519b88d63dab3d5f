// Several parts of one message with one fetch, on a connection of its own
// (not the account's session pool): connect, TLS, LOGIN, SELECT, UID FETCH
// RFC822, LOGOUT. Fetching RFC822 sets the message's \Seen flag, unlike the
// adapter's reads (RFC 3501 section 6.4.5).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace velto::mail {

inline constexpr std::string_view kBatchConnectTimedOut = "IMAP connect timed out";
inline constexpr std::string_view kBatchOpTimedOut = "IMAP op timed out";

struct BatchServer {
  std::string host;  // also the name the certificate must match
  std::uint16_t port = 993;
  std::string username;
  std::string password;  // kept in memory only
};

// One requested part: the id as asked and its content (empty for an id that
// is not a number, names no part, or names an attached message or a container).
struct BatchPart {
  std::string part_id;
  std::string content;
};

// Connect, TLS and LOGIN are bounded together by attachments_batch_connect
// ("IMAP connect timed out"), SELECT to LOGOUT by attachments_batch_op ("IMAP
// op timed out"; a LOGOUT cut short after the fetch does not fail the call).
// Other errors: the transport's or the IMAP engine's text without a prefix
// ("no host name" for an account without a server), "failed to parse
// message". Nothing is retried; every error fails the whole call. Run it on a
// strand (deadlines).
asio::awaitable<Result<std::vector<BatchPart>>> fetch_attachments_batch(BatchServer server, std::string mailbox,
                                                                        std::string uid,
                                                                        std::vector<std::string> part_ids);

}  // namespace velto::mail
