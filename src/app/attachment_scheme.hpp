// The "attachment" address scheme: the windows show message parts by plain
// addresses (an image's source, a frame, a fetch) without a command call.
// Only the address's path counts:
//   attachment://localhost/imap/<account>/<mailbox>/<uid>/<part>[/<file name>]
// Every answer is 200 with the part's bytes or 404 with an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velto::app {

inline constexpr std::string_view kAttachmentScheme = "attachment";

// What an address asks for.
struct AttachmentAddress {
  std::string account_id;
  std::string mailbox;  // pieces between the account and the UID, joined with "/"
  std::string uid;      // one or more ASCII digits
  std::string part_id;  // as the mail adapter reads it ("raw" or a number)
  std::optional<std::string> file_name;  // used for the content type only

  friend bool operator==(const AttachmentAddress&, const AttachmentAddress&) = default;
};

// Reads an address: parsed by the rules of the URL standard (dot segments
// resolved), the path split at "/", empty pieces dropped, each piece
// percent-decoded (kept as written when the decoded bytes are not UTF-8).
// The last piece is a file name when there are more than five pieces and it
// holds a ".". Errors: "bad url: {}", "no path", "empty path", "unknown scheme
// prefix: {}", "imap url too short: {} segs", "invalid uid: {}".
Result<AttachmentAddress> parse_attachment_address(std::string_view uri);

// The content type for a file name's extension (ASCII case ignored);
// "application/octet-stream" without a file name or for an unknown extension.
std::string_view attachment_content_type(const std::optional<std::string>& file_name);

// The whole answer to one request: the part through the account's mail
// adapter under the account map's read lock (held until the adapter has
// answered), or a 404 whose failure is logged under "ATTACH". Both answers
// carry Cache-Control, Access-Control-Allow-Origin, X-Content-Type-Options
// and a sandboxing Content-Security-Policy (parts may be HTML or SVG).
asio::awaitable<platform::SchemeResponse> attachment_scheme_responder(SharedAccountMap account_map, std::string uri);

// Registers the scheme with the shell, before the first window, allowed to
// be fetched from the application's pages. Each request becomes a task of its
// own on the runtime; the shell's thread only starts it.
Result<void> register_attachment_scheme(platform::Shell& shell, const BridgeState& state);

}  // namespace velto::app
