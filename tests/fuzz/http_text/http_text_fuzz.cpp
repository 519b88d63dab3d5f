// Feeds arbitrary bytes to the readers of what an HTTP peer sends back: the
// first line is taken as a header value (Content-Type, Location), the rest as
// a body. Checks that decoding always gives valid UTF-8, that every address
// that parses has a redacted form without its query or user-info, and that a
// Location resolves or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "http/text.hpp"
#include "http/url.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view value = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  (void)http::charset_parameter(value);
  require(utf8::is_valid(http::decode_body_text(body, value)));
  require(utf8::is_valid(http::decode_body_text(body, std::nullopt)));
  if (utf8::is_valid(value)) require(utf8::is_valid(http::unicode_upper(value)));

  if (auto url = http::parse_url(value)) {
    // scheme "://" authority path: no query, no fragment, no user-info.
    const std::string& r = url->redacted;
    require(r.find('?') == std::string::npos && r.find('#') == std::string::npos);
    const std::string prefix = url->scheme + "://";
    require(r.starts_with(prefix));
    std::string_view authority = std::string_view(r).substr(prefix.size());
    authority = authority.substr(0, authority.find('/'));
    require(authority.find('@') == std::string_view::npos);
    static const auto base = http::parse_url("https://example.org/a/b?c");
    if (base) {
      if (auto target = http::resolve_url(*base, value)) require(!target->text.empty());
    }
  }
  (void)http::redact_url(value);
  return 0;
}
