// Address parsing and resolution on libcurl's URL handle, plus the redaction
// used for every address that reaches an error text or a log line.
#include "http/url.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace velto::http {
namespace {

// Ties the libcurl handle to a unique_ptr, so a failed parse frees it as well.
struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Owns a string that libcurl allocated, which must be released with curl_free. The pointer may
// still be null when a part is missing, and curl_free accepts that.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// RFC 3986 wants a letter first; digits, "+", "-" and "." may only follow.
bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Where the part after the authority starts: 0 for a reference without an
// authority, else the first "/", "?" or "#" after "//host".
std::size_t after_authority(std::string_view s) {
  // Here npos means that no authority was found; it becomes 0 on return, so a relative reference
  // is encoded from its first byte.
  std::size_t start = std::string_view::npos;
  if (s.starts_with("//")) {
    start = 2;
  } else {
    std::size_t i = 0;
    while (i < s.size() && is_scheme_char(s[i], i == 0)) ++i;
    if (i > 0 && s.substr(i).starts_with("://")) start = i + 3;
  }
  if (start == std::string_view::npos) return 0;
  std::size_t end = s.find_first_of("/?#", start);
  return end == std::string_view::npos ? s.size() : end;
}

// Drops surrounding C0 controls and spaces, refuses other controls, and
// percent-encodes spaces and non-ASCII bytes outside the authority: the
// transport would otherwise refuse the first and send the second raw.
Result<std::string> prepare(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  if (s.empty()) return fail("empty address");
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Surrounding controls are gone by now, so this catches those inside, such as a line break in
    // the middle of an address.
    if (b < 0x20 || b == 0x7f) return fail("control character in address");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t from = after_authority(s);
  // The authority is copied unencoded, because percent-encoding would change the host name.
  std::string out(s.substr(0, from));
  for (char c : s.substr(from)) {
    auto b = static_cast<unsigned char>(c);
    // "%" is left alone, so existing escapes are not encoded twice. The bytes C3 A9 become
    // "%C3%A9".
    if (b == 0x20 || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A part that is absent and a failed call both give nothing. The text is copied before CurlText
// frees it.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  CurlText t;
  if (curl_url_get(h, part, &t.p, flags) != CURLUE_OK || t.p == nullptr) return std::nullopt;
  return std::string(t.p);
}

// "…" in place of the path segment that follows each "/Session/".
std::string hide_session_segments(std::string path) {
  static constexpr std::string_view kMarker = "/Session/";
  static constexpr std::string_view kEllipsis = "\u2026";
  std::size_t pos = 0;
  while ((pos = path.find(kMarker, pos)) != std::string::npos) {
    std::size_t start = pos + kMarker.size();
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // "/a/Session/k1/x" becomes "/a/Session/…/x". An empty segment is left as it is.
    if (end > start) path.replace(start, end - start, kEllipsis);
    // Resuming after the marker always moves forward, so the loop ends, and later markers in the
    // path are still found.
    pos = start;
  }
  return path;
}

// Built up from the wanted parts rather than by cutting the full address: user-info, query and
// fragment are never fetched. The port appears only when the address states one.
std::optional<std::string> redacted_form(CURLU* h) {
  auto scheme = get_part(h, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  std::string out = ascii_lower(*scheme) + "://" + get_part(h, CURLUPART_HOST).value_or(std::string());
  if (auto port = get_part(h, CURLUPART_PORT)) out += ":" + *port;
  out += hide_session_segments(get_part(h, CURLUPART_PATH).value_or("/"));
  return out;
}

Result<Url> from_handle(CURLU* h) {
  auto text = get_part(h, CURLUPART_URL);
  auto scheme = get_part(h, CURLUPART_SCHEME);
  auto host = get_part(h, CURLUPART_HOST);
  if (!text || !scheme) return fail("malformed address");
  Url url;
  url.text = std::move(*text);
  url.scheme = ascii_lower(std::move(*scheme));
  url.host = ascii_lower(host.value_or(std::string()));
  // Only the fetched schemes need a host; others are parsed to be named in errors.
  if (url.host.empty() && url.is_http()) return fail("address without a host");
  // "[::1]" becomes "::1". The size test keeps the closing bracket distinct from the opening one.
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
    url.host = url.host.substr(1, url.host.size() - 2);
  auto port = get_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) {
    unsigned long value = std::strtoul(port->c_str(), nullptr, 10);
    // 0 stands for a number out of range, and also remains when libcurl knows no default for the
    // scheme.
    url.port = value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
  }
  url.redacted = redacted_form(h).value_or(std::string());
  return url;
}

Result<UrlHandle> parse_into_handle(std::string_view text, const Url* base) {
  auto prepared = prepare(text);
  if (!prepared) return std::unexpected(prepared.error());
  UrlHandle h(curl_url());
  if (!h) return fail("out of memory");
  // The base must be set first: libcurl resolves a second address against the one the handle
  // already holds. With no base, a relative reference fails in the next call.
  if (base != nullptr && curl_url_set(h.get(), CURLUPART_URL, base->text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("malformed base address");
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, prepared->c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Only libcurl's reason goes into the error, not the address, which could carry credentials.
  if (rc != CURLUE_OK) return fail("malformed address: {}", curl_url_strerror(rc));
  return h;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  auto h = parse_into_handle(text, nullptr);
  if (!h) return std::unexpected(h.error());
  return from_handle(h->get());
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  auto h = parse_into_handle(reference, &base);
  if (!h) return std::unexpected(h.error());
  return from_handle(h->get());
}

// Compares fields that from_handle has already put in lower case and given a default port, so
// plain equality is enough.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::string> redact_url(std::string_view text) {
  auto h = parse_into_handle(text, nullptr);
  if (!h) return std::nullopt;
  auto r = redacted_form(h->get());
  if (!r) return std::nullopt;
  return r;
}

// Fields keep their order and duplicates. {"a b", "1&2"} becomes "a+b=1%262"; encoding "&" and "="
// inside names and values keeps them apart from the separators.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto append = [](std::string& out, std::string_view s) {
    for (char c : s) {
      auto b = static_cast<unsigned char>(c);
      bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                  b == '-' || b == '.' || b == '_';
      if (keep) {
        out += c;
      } else if (b == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '&';
    append(out, fields[i].first);
    out += '=';
    append(out, fields[i].second);
  }
  return out;
}

}  // namespace velto::http
