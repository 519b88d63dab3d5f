// Feeds arbitrary bytes to the readers of server-supplied mailbox names and
// message dates: they never fail, keep valid UTF-8 valid, and give only the
// known role words; the wire encoder's output decodes back to its input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "imap/response.hpp"
#include "mail/account_cache.hpp"
#include "mail/mailbox_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::mail;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = velto::utf8::is_valid(bytes);

  const std::string matching = decode_mailbox_name(bytes);
  const std::string display = decode_mailbox_display_name(bytes);
  if (valid && (!velto::utf8::is_valid(matching) || !velto::utf8::is_valid(display))) std::abort();
  if (bytes.find('&') == std::string_view::npos && display != bytes) std::abort();

  // The wire form is printable ASCII and reads back as the text it came from.
  const std::string wire = encode_mailbox_name(bytes);
  for (char c : wire) {
    if (c < 0x20 || c > 0x7e) std::abort();
  }
  if (valid && decode_mailbox_name(wire) != bytes) std::abort();

  static const std::vector<std::string> roles = {"inbox", "sent", "drafts", "trash", "junk", "archive", "folder"};
  const std::string role = classify_mailbox(bytes);
  bool known = false;
  for (const auto& r : roles) known = known || r == role;
  if (!known) std::abort();

  const std::string quoted = quote_imap_string(bytes);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();

  // Each line is one LIST entry; the answer must be one of them.
  std::vector<velto::imap::ListData> list;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    velto::imap::ListData d;
    d.mailbox = std::string(bytes.substr(start, end - start));
    list.push_back(std::move(d));
    start = end + 1;
  }
  if (auto trash = pick_trash_folder(list)) {
    bool found = false;
    for (const auto& d : list) found = found || d.mailbox == *trash;
    if (!found) std::abort();
  }

  (void)message_time_from_date(bytes);
  return 0;
}
