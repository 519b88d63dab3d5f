// DATA encoding, EHLO argument and envelope paths.
#include "smtp/wire.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace velto::smtp {

// Builds text that an SMTP client sends: the DATA body with its closing dot line, the EHLO
// argument and the bracketed envelope path. The functions keep no shared state; ehlo_argument()
// uses is_valid_domain() to choose between the host name and an address literal.
std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // CRLF is one line end; a lone CR or LF is one too.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    // A line ".a" goes out as "..a" and the receiver drops the first dot; unstuffed, a line
    // holding just "." would end the message early.
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  // The closing dot must stand on its own line: "a" becomes "a", CRLF, ".", CRLF, while an empty
  // message is just the dot line.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool is_seven_bit(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_domain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  auto let_dig = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The emptiness test must come first, since front() and back() need a character. It also
    // rejects "a..b" and a trailing dot.
    if (label.empty() || label.size() > 63 || !let_dig(label.front()) || !let_dig(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [&](char c) { return let_dig(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string ehlo_argument(std::string_view host_name, std::string_view local_address) {
  if (is_valid_domain(host_name)) return std::string(host_name);
  if (local_address.empty()) return "localhost";
  // An IPv4-mapped IPv6 address is an IPv4 connection.
  if (local_address.starts_with("::ffff:") && local_address.find('.') != std::string_view::npos) {
    // What remains is dotted IPv4 without a colon, so it skips the IPv6 branch below.
    local_address.remove_prefix(7);
  }
  if (local_address.find(':') != std::string_view::npos) {
    // Drop a zone ("%eth0"): it is no part of the literal's grammar.
    local_address = local_address.substr(0, local_address.find('%'));
    return "[IPv6:" + std::string(local_address) + "]";
  }
  return "[" + std::string(local_address) + "]";
}

std::string local_host_name() {
  // Zero-filled and passed one byte short, so the name stays terminated even if it is truncated.
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

Result<std::string> envelope_path(std::string_view address) {
  // A CR or LF would end the command line early, and ">" would close the path. Non-ASCII bytes
  // pass, and an empty address gives "<>".
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '<' || c == '>') {
      return fail("invalid envelope address: it holds a control character, \"<\" or \">\"");
    }
  }
  return "<" + std::string(address) + ">";
}

}  // namespace velto::smtp
