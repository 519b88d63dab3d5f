// Feeds arbitrary bytes to what sign-in reads from outside: the loopback
// listener's callback request and the token endpoint's reply. Checks that
// callback parameters are always valid UTF-8, that a failed reply reading
// quotes at most 200 bytes of the body, and that a body which cannot name a
// token is never altered by the masking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/callback.hpp"
#include "auth/redact.hpp"
#include "auth/token_requests.hpp"
#include "base/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool may_name_a_token(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("token") != std::string::npos;
}

void check_text(const std::optional<std::string>& value) {
  if (value) require(velto::utf8::is_valid(*value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auth::CallbackParams params = auth::parse_callback_request(input.substr(0, auth::kCallbackReadLimit));
  check_text(params.code);
  check_text(params.state);
  check_text(params.error);

  const std::string redacted = auth::redact_token_values(input);
  if (!may_name_a_token(input)) require(redacted == input);

  // Replies reach the reader as decoded text, so valid UTF-8.
  const std::string body = utf8::to_lossy(input);
  auto grant = auth::read_token_reply(body, 1'700'000'000);
  if (!grant) {
    const std::string& text = grant.error().message;
    require(text.starts_with("parse token JSON: "));
    const auto quoted = text.rfind(" (body: ");
    require(quoted != std::string::npos);
    require(text.size() - quoted - 9 <= 200 + 3);  // the cut body and its "…"
    require(utf8::is_valid(text));
  }
  return 0;
}
