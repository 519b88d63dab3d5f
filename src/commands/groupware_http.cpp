// Shared pieces of the proxy and web-session commands (see the header).
#include "commands/groupware_http.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "http/shared_client.hpp"
#include "http/text.hpp"

namespace velto::commands {

std::string proxy_method(std::string_view name) {
  std::string upper = http::unicode_upper(name);
  if (upper == "PUT" || upper == "POST" || upper == "DELETE") return upper;
  return "GET";
}

asio::awaitable<Result<http::Response>> fetch_with_shared_client(http::Request request) {
  auto client = http::shared_http_client();
  if (!client) co_return std::unexpected(client.error());
  std::shared_ptr<http::Client> c = std::move(*client);
  auto sent = c->send(std::move(request));
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(response.error().error());
  co_return std::move(*response);
}

std::string login_address(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += '/';
  return out;
}

Result<std::string> session_id_from_location(std::string_view location) {
  static constexpr std::string_view kMarker = "/Session/";
  std::size_t at = location.find(kMarker);
  if (at == std::string_view::npos) return fail("no /Session/ in Location: {}", location);
  std::string_view rest = location.substr(at + kMarker.size());
  std::string_view id = rest.substr(0, rest.find('/'));
  if (id.empty()) return fail("empty SID extracted from Location: {}", location);
  return std::string(id);
}

bool is_plain_location(std::string_view location) {
  return std::all_of(location.begin(), location.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

}  // namespace velto::commands
