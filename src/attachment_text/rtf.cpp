// RTF extractor: a table-free scanner that drops control words and the groups
// that never hold body text (font, colour and style tables, document info,
// pictures, destinations marked with "\*"), keeping the rest of the characters.
#include <array>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"
#include "base/utf8.hpp"

namespace velto::attachment_text {
namespace {

constexpr std::array<std::string_view, 2> kRtfTypes = {"application/rtf", "text/rtf"};
constexpr std::array<std::string_view, 1> kRtfSuffixes = {".rtf"};

// Groups whose content is dropped, tested as prefixes of what follows "{".
constexpr std::array<std::string_view, 6> kDroppedGroups = {
    "\\*", "\\fonttbl", "\\colortbl", "\\stylesheet", "\\info", "\\pict",
};
// The longest look-ahead after an opening brace, in characters.
constexpr std::size_t kLookAhead = 12;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes the bytes of "\'hh" escapes in the document's code page, which
// "\ansicpgN" declares; windows-1252 when none is declared or ICU does not
// know the page. Consecutive escapes are decoded together so that the two
// bytes of a double-byte character stay one character.
class CodePage {
 public:
  void select(int page) {
    if (page == page_) return;  // repeated declarations cost nothing
    page_ = page;
    converter_.reset();
    utf8_ = page == 65001;
    if (page == 1252 || utf8_ || page <= 0) return;
    // Only digits go into the converter name.
    for (const char* prefix : {"windows-", "cp", "ibm-"}) {
      UErrorCode status = U_ZERO_ERROR;
      const std::string name = prefix + std::to_string(page);
      UConverter* c = ucnv_open(name.c_str(), &status);
      if (U_SUCCESS(status) && c != nullptr) {
        converter_.reset(c);
        return;
      }
      if (c != nullptr) ucnv_close(c);
    }
  }

  void append(std::string& out, std::string_view bytes) const {
    if (utf8_) {
      out += utf8::to_lossy(bytes);
      return;
    }
    if (!converter_) {
      for (char b : bytes) append_windows_1252(out, static_cast<unsigned char>(b));
      return;
    }
    // Every byte gives at most two UTF-16 units.
    std::u16string units(bytes.size() * 2 + 2, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = ucnv_toUChars(converter_.get(), units.data(), static_cast<int32_t>(units.size()),
                                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || len < 0) {
      for (char b : bytes) append_windows_1252(out, static_cast<unsigned char>(b));
      return;
    }
    units.resize(static_cast<std::size_t>(len));
    out += utf8::from_utf16(units);
  }

 private:
  int page_ = 1252;
  std::unique_ptr<UConverter, ConverterCloser> converter_;
  bool utf8_ = false;
};

bool is_ascii_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Decodes the code point at `pos` of valid UTF-8; gives its length.
std::size_t code_point_at(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
  const std::size_t avail = s.size() - pos;
  if (p[0] < 0x80) { cp = p[0]; return 1; }
  if ((p[0] & 0xE0) == 0xC0 && avail >= 2) { cp = (p[0] & 0x1F) << 6 | (p[1] & 0x3F); return 2; }
  if ((p[0] & 0xF0) == 0xE0 && avail >= 3) {
    cp = (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (avail >= 4) {
    cp = (p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return 4;
  }
  cp = 0xFFFD;
  return avail;
}

bool starts_dropped_group(std::string_view after_brace) {
  // Every prefix is ASCII and shorter than the look-ahead, so a byte-wise
  // prefix test over the next characters is the same as a character-wise one.
  const std::string_view window = after_brace.substr(0, kLookAhead);
  for (std::string_view prefix : kDroppedGroups) {
    if (window.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool RtfExtractor::can_extract(std::string_view mime, std::string_view filename) const {
  return accepts(mime, filename, kRtfTypes, kRtfSuffixes);
}

Result<ExtractionResult> RtfExtractor::extract_text(std::string_view bytes, const ExtractionBudget&) const {
  // Without a byte-order mark RTF is read as windows-1252.
  const std::string source = decode_text_bytes(bytes);
  const std::string_view s(source);
  const std::size_t n = s.size();

  std::string out;
  out.reserve(n / 2);
  long depth = 0;
  bool skipping = false;
  long skip_depth = 0;
  CodePage code_page;
  std::string hex_run;  // bytes of consecutive "\'hh" escapes not yet decoded
  // Set when the next character is the second backslash of "\\" (an escaped
  // backslash): that one does not start a "\'hh" escape.
  bool escaped_backslash_next = false;

  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    const bool escaped_backslash = escaped_backslash_next;
    escaped_backslash_next = false;
    if (c == '\\' && !escaped_backslash && i + 3 < n && s[i + 1] == '\'' && hex_value(s[i + 2]) >= 0 &&
        hex_value(s[i + 3]) >= 0) {
      if (!skipping) hex_run.push_back(static_cast<char>(hex_value(s[i + 2]) << 4 | hex_value(s[i + 3])));
      i += 4;
      continue;
    }
    if (!hex_run.empty()) {
      code_page.append(out, hex_run);
      hex_run.clear();
    }
    switch (c) {
      case '{':
        ++depth;
        if (!skipping && starts_dropped_group(s.substr(i + 1))) {
          skipping = true;
          skip_depth = depth;
        }
        ++i;
        break;
      case '}':
        if (skipping && depth == skip_depth) skipping = false;
        --depth;
        ++i;
        break;
      case '\\': {
        // A control word: letters (Unicode Alphabetic), then digits and hyphens,
        // then one delimiting space. What ends the run is handled next.
        ++i;
        const std::size_t name_start = i;
        while (i < n) {
          const auto b = static_cast<unsigned char>(s[i]);
          if (is_ascii_letter(b)) { ++i; continue; }
          if (b < 0x80) break;
          char32_t cp = 0;
          const std::size_t len = code_point_at(s, i, cp);
          if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) break;
          i += len;
        }
        const std::string_view name = s.substr(name_start, i - name_start);
        const std::size_t param_start = i;
        while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '-')) ++i;
        const std::string_view param = s.substr(param_start, i - param_start);
        if (i < n && s[i] == ' ') ++i;
        escaped_backslash_next = !escaped_backslash && i == name_start && i < n && s[i] == '\\';
        if (!skipping && name == "ansicpg" && !param.empty() && param.size() <= 5 &&
            param.find('-') == std::string_view::npos) {
          code_page.select(std::stoi(std::string(param)));
        }
        break;
      }
      case '\r':
      case '\n':
        if (!skipping && !(!out.empty() && out.back() == ' ')) out.push_back(' ');
        ++i;
        break;
      default: {
        // A run of ordinary bytes up to the next brace, backslash or line break.
        std::size_t j = i + 1;
        while (j < n && s[j] != '{' && s[j] != '}' && s[j] != '\\' && s[j] != '\r' && s[j] != '\n') ++j;
        if (!skipping) out.append(s.data() + i, j - i);
        i = j;
        break;
      }
    }
  }
  if (!hex_run.empty()) code_page.append(out, hex_run);
  trim_white_space_in_place(out);
  return finish_text(std::move(out), extractor_name());
}

}  // namespace velto::attachment_text
