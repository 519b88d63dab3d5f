// Random bytes from getrandom(2), hex and version 4 UUIDs.
#include "base/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velto {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<void> random_bytes(void* out, std::size_t n) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the remainder and
    // writes it after what has already arrived. With n of 0 the loop is never entered.
    const ssize_t r = ::getrandom(bytes + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before it delivered anything; got is unchanged, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return fail("random source: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

Result<std::string> random_hex(std::size_t n) {
  std::string raw(n, '\0');
  if (auto ok = random_bytes(raw.data(), n); !ok) return std::unexpected(ok.error());
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    // High nibble first: byte 0x3A gives '3', then 'a'.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

Result<std::string> random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = random_bytes(bytes.data(), bytes.size()); !ok) return std::unexpected(ok.error());
  // Only the high nibble is forced: 0xC7 becomes 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes precede bytes 4, 6, 8 and 10: 32 digits plus 4 dashes make the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace velto
