// Address helpers of the DAV side.
#include "dav/dav_urls.hpp"

#include "auth/token_requests.hpp"
#include "http/url.hpp"

namespace velto::dav {

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view name) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (name.starts_with('/')) name.remove_prefix(1);
  std::string out(base);
  out.push_back('/');
  out.append(name);
  return out;
}

namespace {

// The address in its serialised form: scheme and host in lower case, the
// scheme's default port dropped (the transport form keeps them as written).
std::string serialise(const http::Url& url) {
  const std::string& text = url.text;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const std::size_t authority = scheme_end + 3;
  std::size_t rest = text.find_first_of("/?#", authority);
  if (rest == std::string::npos) rest = text.size();
  const std::string_view auth(text.data() + authority, rest - authority);
  const std::size_t at = auth.rfind('@');
  std::string out = url.scheme + "://";
  if (at != std::string_view::npos) out.append(auth.substr(0, at + 1));
  out.append(url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host);
  const bool default_port = (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
  if (!default_port && url.port != 0) out.append(":" + std::to_string(url.port));
  out.append(text, rest, std::string::npos);
  return out;
}

}  // namespace

std::string resolve_href(std::string_view base, std::string_view href) {
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  if (auto parsed = http::parse_url(base)) {
    if (auto resolved = http::resolve_url(*parsed, href)) return serialise(*resolved);
  }
  if (href.starts_with('/')) {
    const std::size_t scheme_end = base.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::size_t slash = base.find('/', scheme_end + 3);
      std::string out(slash == std::string_view::npos ? base : base.substr(0, slash));
      out.append(href);
      return out;
    }
  }
  return join_url(base, href);
}

std::string cut_for_message(std::string_view text) { return auth::cut_for_message(text); }

}  // namespace velto::dav
