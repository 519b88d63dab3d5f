// Address helpers of the DAV side.
#include "dav/dav_urls.hpp"

#include "auth/flow.hpp"
#include "auth/token_requests.hpp"
#include "http/url.hpp"

namespace velto::dav {

std::string percent_encode_segment(std::string_view text) { return auth::percent_encode(text); }

std::string redacted_url(std::string_view url) { return http::redact_url(url).value_or(std::string()); }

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
// User-info is left out: these addresses become ids the page sees, and
// requests carry their credentials in a header, never in the address.
std::string serialise(const http::Url& url) {
  const std::string& text = url.text;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const std::size_t authority = scheme_end + 3;
  std::size_t rest = text.find_first_of("/?#", authority);
  if (rest == std::string::npos) rest = text.size();
  std::string out = url.scheme + "://";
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
