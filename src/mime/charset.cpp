// Text bytes to UTF-8 by their declared charset, with the fallbacks that
// mislabelled mail needs: nothing this function returns is invalid UTF-8.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <string>

#include "attachment_text/text.hpp"
#include "base/utf8.hpp"
#include "mime/message.hpp"

namespace velto::mime {
namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_one_of(const std::string& label, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (label == n) return true;
  }
  return false;
}

std::string windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) attachment_text::append_windows_1252(out, static_cast<unsigned char>(c));
  return out;
}

// Text whose label says nothing reliable: UTF-8 when it is valid, else the
// single-byte charset most such mail was written in.
std::string guessed(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  return windows_1252(bytes);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converts through ICU; nothing when ICU does not know the label.
std::optional<std::string> by_icu(std::string_view bytes, const std::string& label) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(label.c_str(), &status));
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Malformed or unmapped input becomes U+FFFD rather than failing the text.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  status = U_ZERO_ERROR;
  std::u16string units;
  units.resize(bytes.size() * 2 + 16);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::size_t used = 0;
  for (;;) {
    UChar* target = reinterpret_cast<UChar*>(units.data()) + used;
    UChar* target_end = reinterpret_cast<UChar*>(units.data()) + units.size();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, target_end, &source, source_end, nullptr, true, &status);
    used = static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data()));
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      units.resize(units.size() * 2);
      continue;
    }
    break;
  }
  if (U_FAILURE(status)) return std::nullopt;
  units.resize(used);
  // Single-byte tables substitute U+001A for unmapped bytes; show those as
  // replacement characters like every other decoding failure.
  for (char16_t& u : units) {
    if (u == 0x001A) u = 0xFFFD;
  }
  return utf8::from_utf16(units);
}

}  // namespace

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  const std::string label = lower_trimmed(charset);
  if (label.empty() || is_one_of(label, {"us-ascii", "ascii", "us_ascii", "ansi_x3.4-1968", "iso646-us", "646"}))
    return guessed(bytes);
  if (is_one_of(label, {"utf-8", "utf8", "unicode-1-1-utf-8", "x-unicode20utf8"})) return utf8::to_lossy(bytes);
  // As browsers do: the ISO Latin-1 labels mean windows-1252, whose extra
  // characters in 0x80..0x9F are what such mail actually contains.
  if (is_one_of(label, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "cp819", "ibm819", "iso-ir-100",
                        "windows-1252", "cp1252", "x-cp1252"}))
    return windows_1252(bytes);
  if (auto converted = by_icu(bytes, label)) return utf8::to_lossy(*converted);
  return guessed(bytes);
}

}  // namespace velto::mime
