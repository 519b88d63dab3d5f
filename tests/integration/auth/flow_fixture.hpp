// The in-process fixture of the sign-in tests: the real dispatcher with every
// command family, the scripted peer with its imitation provider under this
// test's prefix, and the page's calls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "commands/register_all.hpp"
#include "dispatch/dispatcher.hpp"
#include "http/client.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/http_peer.hpp"
#include "support/poll.hpp"

namespace velto::test {

class OAuthPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::global_init();  // on this thread, as start-up does
    runtime::set_durations(runtime::Durations{});
    auto facts = http_peer_facts();
    ASSERT_TRUE(facts) << facts.error().message;
    peer_.emplace(*facts, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dispatcher_.emplace(runtime::global_runtime());
    auto ok = commands::register_all_commands(*dispatcher_, state_);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  void TearDown() override { runtime::set_durations(runtime::Durations{}); }

  // Limits read by the next flow or token request.
  void set_limits(void (*change)(runtime::Durations&)) {
    runtime::Durations d;
    change(d);
    runtime::set_durations(d);
  }

  // The reply's JSON text, or "ERR:" and the error text.
  std::string call(std::string_view name, nlohmann::json args) {
    return reply_text_or_error(call_command(*dispatcher_, name, std::move(args), std::chrono::seconds(60)));
  }

  // oauth_start's reply, parsed; a JSON null when it failed.
  nlohmann::json start(const nlohmann::json& payload) {
    const std::string reply = call("oauth_start", {{"payload", payload}});
    if (reply.starts_with("ERR:")) {
      ADD_FAILURE() << reply;
      return nullptr;
    }
    return nlohmann::json::parse(reply);
  }

  // Polls oauth_complete as the page does until the flow is no longer
  // pending (or 30 s have passed); the last reply.
  std::string settle(const std::string& state) {
    return poll_until([&] { return call("oauth_complete", {{"stateToken", state}}); },
                      [](const std::string& reply) { return reply != R"({"status":"pending"})"; },
                      std::chrono::seconds(30));
  }

  // The imitation provider under "/idp" with one client "cid".
  void provider(nlohmann::json config) {
    if (!config.contains("client_id")) config["client_id"] = "cid";
    auto ok = peer_->oauth_provider("/idp", config);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // A custom provider's payload for the imitation provider.
  nlohmann::json custom_payload(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json p = {{"auth_url", peer_->https_url("/idp/authorize")},
                        {"token_url", peer_->https_url("/idp/token")},
                        {"client_id", "cid"}};
    p.update(extra);
    return p;
  }

  std::vector<ReceivedRequest> received(std::string_view path_suffix) {
    auto all = peer_->received();
    EXPECT_TRUE(all) << all.error().message;
    std::vector<ReceivedRequest> out;
    if (all)
      for (auto& r : *all)
        if (r.path.ends_with(path_suffix)) out.push_back(std::move(r));
    return out;
  }

  app::BridgeState state_ = app::make_bridge_state({});
  std::optional<dispatch::Dispatcher> dispatcher_;
  std::optional<HttpPeer> peer_;
};

// The names of a form body, in order.
inline std::vector<std::string> form_names(std::string_view body) {
  std::vector<std::string> names;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    names.emplace_back(piece.substr(0, piece.find('=')));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return names;
}

}  // namespace velto::test
