/*
 * Turns text into unsigned integers through one template shared by both widths, giving nullopt
 * unless the whole text converts.
 */
#include "mail/decimal_text.hpp"

#include <charconv>
#include <system_error>

namespace velto::mail {
namespace {

template <class Unsigned>
std::optional<Unsigned> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars takes no sign for an unsigned type, so only digits pass.
  Unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For "12a" from_chars succeeds with 12 but stops at the "a", so only the end check refuses it;
  // 4294967296 as 32 bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> decimal_u32(std::string_view text) { return parse_decimal<std::uint32_t>(text); }
std::optional<std::uint64_t> decimal_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

}  // namespace velto::mail
