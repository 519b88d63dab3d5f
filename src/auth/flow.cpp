// Preparing a sign-in flow, the table of pending flows, and polling.
#include "auth/flow.hpp"

#include <array>
#include <exception>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth/listener.hpp"
#include "base/base64.hpp"
#include "runtime/runtime.hpp"

namespace velto::auth {
namespace {

using nlohmann::json;

// One row of the built-in provider table. The scope array has a fixed size so that the table can
// be constexpr; scope_count says how many leading elements are real, and the rest are empty and
// must not be sent.
struct Preset {
  std::string_view name;
  std::string_view auth_url;
  std::string_view token_url;
  std::array<std::string_view, 4> scopes;
  std::size_t scope_count;
};

constexpr Preset kPresets[] = {
    {"google",
     "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token",
     {"https://www.googleapis.com/auth/calendar", "https://www.googleapis.com/auth/carddav", "openid", "email"},
     4},
    {"microsoft",
     "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     {"Calendars.ReadWrite", "Contacts.ReadWrite", "offline_access", {}},
     3},
};

// The size must stay 64 because random_flow_token masks a byte to six bits for its index. All
// these characters are also ones percent_encode keeps, so a token can stand in an address without
// encoding.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(kTokenAlphabet.size() == 64);

// A member of the payload, when the payload is an object that has it.
const json* member(const json& payload, const char* key) {
  // The pointer leads into the payload and is valid only while that lives unchanged. A member
  // holding JSON null is still found, so callers check the type themselves.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// An absent member and one of another type both give nullptr, so callers report either as missing.
const std::string* text_member(const json& payload, const char* key) {
  const json* v = member(payload, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The text elements of "scopes", in order; others are skipped.
std::vector<std::string> text_scopes(const json& payload) {
  std::vector<std::string> out;
  const json* v = member(payload, "scopes");
  // An empty result covers an absent member, a non-array and an array without texts alike; a
  // preset then falls back to its own scopes.
  if (v == nullptr || !v->is_array()) return out;
  for (const json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::string> secret_member(const json& payload) {
  const std::string* s = text_member(payload, "client_secret");
  // An empty secret is treated like an absent one, so the config never holds an empty string here.
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The table of started flows, for the whole process: state token -> flow.
// Entries live until the poll that hands out their result.
struct PendingOAuthFlow {
  std::string state;
  std::string auth_url;
  // Shared with the flow task, so the task can leave its result whether or not the entry is in the
  // table.
  std::shared_ptr<FlowResultSlot> slot;
};

// Maps state tokens to flows under one lock. Lookups hand out shared ownership, so a flow that one
// poll has found stays alive when another poll removes its entry.
class PendingFlows {
 public:
  void insert(std::shared_ptr<PendingOAuthFlow> flow) {
    std::lock_guard guard(lock_);
    flows_[flow->state] = std::move(flow);  // a repeated token replaces the older entry
  }
  std::shared_ptr<PendingOAuthFlow> find(std::string_view state) {
    std::lock_guard guard(lock_);
    // The map's default hash takes only std::string keys, hence the temporary copy of the view.
    auto it = flows_.find(std::string(state));
    return it == flows_.end() ? nullptr : it->second;
  }
  void remove(std::string_view state) {
    std::lock_guard guard(lock_);
    flows_.erase(std::string(state));
  }

 private:
  std::mutex lock_;  // held for one lookup, insertion or removal, never across a wait
  std::unordered_map<std::string, std::shared_ptr<PendingOAuthFlow>> flows_;
};

PendingFlows& pending_oauth_flows() {
  // Built on first use; the language makes that initialisation happen once even when threads race
  // to it.
  static PendingFlows table;
  return table;
}

// Completion handler of the spawned flow task. The pointer is null when the task ended normally;
// otherwise rethrowing is the way to reach the exception's message.
void report_escaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fmt::print(stderr, "[oauth] flow task failed: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "[oauth] flow task failed\n");
  }
}

}  // namespace

Result<OAuthProviderConfig> provider_from_payload(const json& payload) {
  OAuthProviderConfig config;
  const json* preset = member(payload, "preset");
  // A preset that is present but not a text falls through to the custom provider settings below.
  if (preset != nullptr && preset->is_string()) {
    const std::string& name = preset->get_ref<const std::string&>();
    const Preset* found = nullptr;
    for (const Preset& p : kPresets)
      if (p.name == name) found = &p;
    if (found == nullptr) return fail("unknown provider preset '{}'", name);
    // With a preset, any auth_url or token_url in the payload is ignored.
    config.auth_url = found->auth_url;
    config.token_url = found->token_url;
    const std::string* client_id = text_member(payload, "client_id");
    if (client_id == nullptr) return fail("missing client_id");
    config.client_id = *client_id;
    config.client_secret = secret_member(payload);
    config.scopes = text_scopes(payload);
    if (config.scopes.empty()) {
      for (std::size_t i = 0; i < found->scope_count; ++i) config.scopes.emplace_back(found->scopes[i]);
    }
    return config;
  }
  // A custom provider has no default scopes: the list may stay empty, and the address then carries
  // an empty scope parameter.
  config.scopes = text_scopes(payload);
  const std::string* auth_url = text_member(payload, "auth_url");
  if (auth_url == nullptr) return fail("missing auth_url");
  const std::string* token_url = text_member(payload, "token_url");
  if (token_url == nullptr) return fail("missing token_url");
  const std::string* client_id = text_member(payload, "client_id");
  if (client_id == nullptr) return fail("missing client_id");
  config.auth_url = *auth_url;
  config.token_url = *token_url;
  config.client_id = *client_id;
  config.client_secret = secret_member(payload);
  return config;
}

Result<std::string> random_flow_token(std::string_view prefix, std::size_t total_length) {
  std::string out(prefix);
  // The prefix is returned whole, not cut, when it already fills the length. This also keeps the
  // subtraction below from wrapping around.
  if (total_length <= out.size()) return out;
  std::string random(total_length - out.size(), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())) != 1) {
    return fail("the secure random source failed");
  }
  // 256 is a multiple of 64, so the low six bits of a uniform byte are a
  // uniform index.
  for (char c : random) out += kTokenAlphabet[static_cast<unsigned char>(c) & 63u];
  return out;
}

// SHA-256 gives 32 bytes, which unpadded base64url turns into 43 characters.
std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), length), base64::Alphabet::url_safe,
                        false);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: with a signed char, values from 0x80 up would be negative and index
  // outside kHex below.
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "/" is 0x2F, so 2 and 15 give "%2F". A space becomes "%20", not "+".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string authorization_address(const OAuthProviderConfig& provider, std::string_view redirect_uri,
                                  std::string_view state, std::string_view challenge) {
  std::string scopes;
  for (const std::string& s : provider.scopes) {
    if (!scopes.empty()) scopes += ' ';
    scopes += s;
  }
  // An endpoint with a query of its own keeps it; ours is added to it.
  const char joiner = provider.auth_url.find('?') == std::string::npos ? '?' : '&';
  // state and challenge go in unencoded, so callers must pass text that needs no encoding; the
  // random token and the base64url digest meet this. The scopes are encoded after joining, so the
  // spaces between them become "%20".
  return fmt::format(
      "{}{}response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256&access_type=offline&prompt=consent",
      provider.auth_url, joiner, percent_encode(provider.client_id), percent_encode(redirect_uri),
      percent_encode(scopes), state, challenge);
}

Result<StartedFlow> start_oauth_flow(const json& payload) {
  // Every step that can return an error comes before the task is spawned and the entry inserted,
  // so a failure leaves no flow behind, and the local listener closes on return.
  auto provider = provider_from_payload(payload);
  if (!provider) return std::unexpected(provider.error());

  // The listener lives on the strand its task will run on.
  auto strand = asio::make_strand(runtime::global_runtime().context());
  asio::ip::tcp::acceptor listener(strand);
  asio::error_code ec;
  // Port 0 lets the system pick a free port, which is read back after binding because the redirect
  // address must name it.
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("loopback bind: {}", ec.message());
  const auto bound = listener.local_endpoint(ec);
  if (ec) return fail(ec.message());
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", bound.port());

  // 24 characters less the three of the prefix leave 21 random ones of six bits each, 126 bits.
  auto state = random_flow_token("st_", 24);
  if (!state) return std::unexpected(state.error());
  // RFC 7636 allows a verifier of 43 to 128 characters, so the length may change only within that
  // range.
  auto verifier = random_flow_token("vf_", 64);
  if (!verifier) return std::unexpected(verifier.error());
  const std::string challenge = code_challenge_s256(*verifier);
  std::string auth_url = authorization_address(*provider, redirect_uri, *state, challenge);

  auto slot = std::make_shared<FlowResultSlot>();
  // Copies state, auth_url and slot, because the task and the returned value below still need
  // them.
  auto entry = std::make_shared<PendingOAuthFlow>(PendingOAuthFlow{*state, auth_url, slot});
  FlowTask task{std::move(*provider), *state, std::move(*verifier), std::move(redirect_uri), std::move(slot)};
  // The task owns the listener from here on and may run at once on a runtime thread. Its result
  // goes to the shared slot, so it is kept even if it arrives before the insertion below. The
  // caller learns the state token only after that insertion, so its first poll finds the entry.
  asio::co_spawn(strand, run_oauth_flow(std::move(listener), std::move(task)), report_escaped);
  pending_oauth_flows().insert(std::move(entry));
  return StartedFlow{std::move(auth_url), std::move(*state)};
}

Result<FlowPoll> poll_oauth_flow(std::string_view state) {
  // The table lock and the slot lock are never held together.
  auto flow = pending_oauth_flows().find(state);
  if (!flow) return fail("unknown state token '{}'", state);
  // Taking empties the slot, so one poll alone gets the outcome. Another that found the entry
  // before its removal sees an empty slot and answers pending; polls after the removal get the
  // unknown token error.
  auto outcome = flow->slot->take();
  if (!outcome) return FlowPoll{FlowPending{}};
  pending_oauth_flows().remove(state);
  // The flow's own failure comes back as the error of the poll, the same channel as an unknown
  // token.
  if (auto* error = std::get_if<Error>(&*outcome)) return std::unexpected(std::move(*error));
  return FlowPoll{std::move(std::get<TokenGrant>(*outcome))};
}

void FlowResultSlot::put(Outcome outcome) {
  std::lock_guard guard(lock_);
  outcome_ = std::move(outcome);
}

std::optional<FlowResultSlot::Outcome> FlowResultSlot::take() {
  std::lock_guard guard(lock_);
  std::optional<Outcome> out = std::move(outcome_);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset the
  // next take would hand out a hollow result.
  outcome_.reset();
  return out;
}

}  // namespace velto::auth
