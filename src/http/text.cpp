// Reason phrases, media-type parameters and charset decoding of bodies. The
// label table follows the WHATWG Encoding Standard; single- and multi-byte
// decoders come from ICU, except the few that the standard defines
// differently from ICU's tables (windows-1252's C1 range, x-user-defined,
// replacement), which are written out here.
#include "http/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/utf8.hpp"

namespace velto::http {
namespace {

// Optional white space in HTTP fields is space and tab only. Line breaks do not count here, so
// encoding_for_label, which must drop those too, does its own trimming.
bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The result points into the caller's text and owns nothing. Text made only of blanks shrinks to
// an empty view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII only and independent of the C locale, so a label folds to the same key on every machine;
// bytes from 0x80 up pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Used for parameter names, which are ASCII tokens; other letters must match byte for byte.
bool iequals(std::string_view a, std::string_view b) {
  // The length test comes first because the loop below indexes both texts with the same counter.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Both views refer to string literals, so they stay valid for the whole process and
// encoding_for_label can hand them out without copying. Labels must be written in lower case: the
// lookup folds its key before comparing.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// Sorted by label for binary search.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};
// The order is by byte value, not alphabetical: "-" sorts before digits, digits before ":", then
// "_", then letters. That is why "iso_8859-15" stands before "iso_8859-1:1987" ("5" is 0x35, ":"
// is 0x3A). An entry put in the wrong place stops the build here instead of making lookups miss.
static_assert(std::is_sorted(std::begin(kLabels), std::end(kLabels),
                             [](const Label& a, const Label& b) { return a.label < b.label; }),
              "the label table is searched by bisection");

// The ICU converter that implements an encoding's decoder. The standard's GBK
// decoder is its gb18030 decoder; its Big5 is the HKSCS extension of Big5.
std::string_view icu_converter_name(std::string_view encoding) {
  struct Pair {
    std::string_view encoding, icu;
  };
  // Only encodings listed here are renamed. ISO-8859-8-I shares its byte mapping with ISO-8859-8;
  // the two differ in the direction in which the text is laid out, which does not matter when
  // decoding.
  static constexpr Pair kIcu[] = {
      {"IBM866", "ibm-866"},           {"ISO-8859-8-I", "ISO-8859-8"}, {"GBK", "gb18030"},
      {"Big5", "Big5-HKSCS"},          {"Shift_JIS", "windows-31j"},   {"EUC-KR", "windows-949"},
      {"windows-874", "windows-874"},
  };
  for (const Pair& p : kIcu)
    if (p.encoding == encoding) return p.icu;
  // All other names go to ICU as they are, for instance "KOI8-R". Whether ICU knows the name shows
  // only when decode_with_icu opens the converter.
  return encoding;
}

// The bytes 0x80..0x9F of windows-1252; 0x81, 0x8D, 0x8F, 0x90 and 0x9D stand
// for the C1 controls of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Cannot fail, since every byte has a code point: 0x80 becomes U+20AC, and 0xE9, outside the
// table's range, becomes U+00E9, which is C3 A9 in UTF-8.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  // A lower bound: each input byte gives at least one output byte, and those from 0x80 up give two
  // or three.
  out.reserve(bytes.size());
  for (char c : bytes) {
    // Plain char may be signed. Without this cast 0x80 could turn negative, miss the range test
    // and be taken for a huge code point.
    auto b = static_cast<unsigned char>(c);
    // For example 0x93 gives index 0x13 (19), which holds U+201C, the left double quotation mark.
    // From 0xA0 up the byte value is the code point itself.
    char32_t cp = (b >= 0x80 && b <= 0x9f) ? kWindows1252High[b - 0x80] : b;
    utf8::append_code_point(out, cp);
  }
  return out;
}

// Keeps ASCII and moves the upper half into the private use area, one code point per byte, so the
// original bytes can be recovered from the text.
std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // 0x80 becomes U+F780 and 0xFF becomes 0xF780 + 0x7F = U+F7FF.
    utf8::append_code_point(out, b < 0x80 ? b : 0xF780 + b - 0x80);
  }
  return out;
}

// Lets unique_ptr close the converter on each way out of decode_with_icu, including the early
// return after a failed conversion.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// ICU's default to-Unicode callback substitutes U+FFFD for illegal and
// unmapped input, which is the standard's replacement behaviour.
std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view converter) {
  // ICU calls return at once when the status passed in already holds a failure, so it has to start
  // as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  // The name is copied into a string because ucnv_open needs a terminating NUL, which a
  // string_view does not promise. The temporary lives until the call returns.
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(std::string(converter).c_str(), &status));
  // ICU warnings are not failures and pass this test. Nothing is returned only when the converter
  // cannot be used, which decode_as answers by reading the bytes as UTF-8.
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // ICU takes lengths as int32_t. The clamp keeps a very large size from wrapping to a negative
  // number, which ICU would read as a NUL-terminated string or an invalid argument.
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX)),
                          conv.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Expects the exact spelling used in the second column of kLabels, or the UTF-16 names that
// decode_body_text passes after a byte-order mark. The four encodings handled without ICU are
// tested first, so none of them reaches a converter.
std::string decode_as(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-8") return utf8::to_lossy(bytes);
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  // The whole body collapses into a single U+FFFD whatever its length, so none of its bytes show
  // up as text; an empty body stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\uFFFD");
  // An encoding this build of ICU lacks is read as UTF-8, like an unknown label.
  if (auto text = decode_with_icu(bytes, icu_converter_name(encoding))) return std::move(*text);
  // This last resort is what lets decoding always give a text: to_lossy needs no converter.
  return utf8::to_lossy(bytes);
}

}  // namespace

// The views refer to literals and never expire. Codes are matched one by one with no fallback to
// their class, so 299 gives the empty text rather than "OK".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    // 306 has no entry because RFC 9110 lists it as unused; it falls through to the default.
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // This view has a null data pointer, so callers should test empty() and not pass data() on as
    // a C string.
    default: return {};
  }
}

// The first charset wins. The value is returned as an owned string because removing backslash
// escapes can make it differ from the header's own bytes. In "text/html; charset=utf-8" the ";" is
// at 9 and the "=" at 18, so the name is " charset" before trimming and the value starts at 19.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  // Skip the type/subtype, then walk "; name=value" pairs; a quoted value
  // may hold ";" and backslash escapes (RFC 9110 section 5.6.4).
  std::size_t i = content_type.find(';');
  // At the top of each pass i is at a ";" or is npos. A header with no parameters never enters the
  // loop.
  while (i != std::string_view::npos && i < content_type.size()) {
    ++i;  // past ';'
    std::size_t eq = content_type.find_first_of("=;", i);
    // Neither "=" nor ";" is left, so the rest cannot hold a name and value pair.
    if (eq == std::string_view::npos) return std::nullopt;
    // A parameter without "=", or an empty one as in "text/html; ; charset=utf-8", is skipped. The
    // ";" just found then opens the next parameter.
    if (content_type[eq] == ';') {
      i = eq;
      continue;
    }
    // Blanks around "=" are tolerated, so "charset = utf-8" is understood as well.
    std::string_view name = trim_ows(content_type.substr(i, eq - i));
    // This is at most the size of the text, so the substr below stays in range; "charset=" gives
    // an empty value rather than nothing, which encoding_for_label then rejects.
    std::size_t v = eq + 1;
    while (v < content_type.size() && is_ows(content_type[v])) ++v;
    std::string value;
    std::size_t next;
    if (v < content_type.size() && content_type[v] == '"') {
      std::size_t k = v + 1;
      // A quote that is never closed runs to the end of the header, and what was collected until
      // then is the value.
      while (k < content_type.size() && content_type[k] != '"') {
        // A backslash drops out and the character after it is taken literally, so an escaped quote
        // does not end the value. A backslash that ends the header has nothing to escape and is
        // kept.
        if (content_type[k] == '\\' && k + 1 < content_type.size()) ++k;
        value += content_type[k];
        ++k;
      }
      // The search starts at the closing quote, so a ";" inside the quotes does not split the
      // value. Text between the quote and the next ";" is ignored.
      next = content_type.find(';', k);
    } else {
      next = content_type.find(';', v);
      value = std::string(trim_ows(content_type.substr(v, next == std::string_view::npos ? std::string_view::npos
                                                                                           : next - v)));
    }
    // Tested only after the value is parsed, because other parameters must be stepped over with
    // the same quoting rules: a "charset=" inside another parameter's quoted value is not a match.
    if (iequals(name, "charset")) return value;
    i = next;
  }
  return std::nullopt;
}

// The result refers to the static table, not to the label, so it outlives the caller's text. Line
// feed, form feed and carriage return are trimmed here besides space and tab.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '\n' ||
                            label.front() == '\f' || label.front() == '\r'))
    label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                            label.back() == '\f' || label.back() == '\r'))
    label.remove_suffix(1);
  // The longest label in the table has 19 characters, so this bound rejects no known label and
  // spares copying and folding overlong input.
  if (label.empty() || label.size() > 32) return std::nullopt;
  std::string key(label);
  for (char& c : key) c = lower(c);
  // Finds the first label not less than the key, which need not be equal: "latin7" lands on
  // "logical". The comparison below turns such near hits into nothing.
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return it->encoding;
}

namespace {

// The encoding named by the charset of `content_type`; UTF-8 when there is
// none or it is unknown.
std::string_view label_encoding(std::optional<std::string_view> content_type) {
  // Stays in force unless each step succeeds: a content type is given, it has a charset, and the
  // label is known.
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto label = charset_parameter(*content_type)) {
      // The label string dies with this block, but the encoding's view refers to kLabels and stays
      // valid.
      if (auto known = encoding_for_label(*label)) encoding = *known;
    }
  }
  return encoding;
}

// Must list the same marks as decode_body_text. The UTF-8 mark is itself valid UTF-8, so without
// this test take_body_text would return it as part of the text.
bool has_byte_order_mark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE");
}

}  // namespace

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark decides before any label (the standard's "decode").
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::to_lossy(bytes.substr(3));
  // FE FF 00 41 becomes "A". The mark is cut off before decoding so that it does not appear in the
  // result as U+FEFF.
  if (bytes.starts_with("\xFE\xFF")) return decode_as(bytes.substr(2), "UTF-16BE");
  // The charset is not looked at: a body labelled windows-1252 that starts with FF FE is still
  // read as UTF-16.
  if (bytes.starts_with("\xFF\xFE")) return decode_as(bytes.substr(2), "UTF-16LE");
  // Without a mark the label decides: the byte E9 under "iso-8859-1" is decoded as windows-1252
  // and comes out as C3 A9.
  return decode_as(bytes, label_encoding(content_type));
}

std::string take_body_text(std::string bytes, std::optional<std::string_view> content_type) {
  // The cheap tests come first and the scan of the whole body last. Returning the by-value
  // parameter moves it, so the buffer is handed on when the caller moved it in.
  if (!has_byte_order_mark(bytes) && label_encoding(content_type) == "UTF-8" && utf8::is_valid(bytes)) return bytes;
  // Reached for a marked body, another charset or malformed UTF-8; this path builds a new string.
  return decode_body_text(bytes, content_type);
}

std::string unicode_upper(std::string_view utf8_text) {
  // The text goes through UTF-16 and back, since ICU changes case on whole strings. The clamp
  // keeps the length within ICU's int32_t.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8_text.data(), static_cast<int32_t>(std::min<std::size_t>(utf8_text.size(), INT32_MAX))));
  // The root locale keeps the result independent of the machine's settings; under a Turkish locale
  // "i" would become a dotted capital.
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace velto::http
