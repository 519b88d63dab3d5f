// Secrets in a real Secret Service (gnome-keyring in a private D-Bus session):
// the credential store itself, the account store's round trip with a restore
// at the next start, and the credential commands through the dispatcher.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/account_store.hpp"
#include "app/bridge_state.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/credential_store.hpp"
#include "records/account_json.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

namespace velto::commands {
// The registrars of the credential and presence commands.
Result<void> register_credentials(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
Result<void> register_biometric(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
}  // namespace velto::commands

namespace velto {
namespace {

using platform::CredentialSpace;

// Entries a test leaves behind may still be there for the next one, so each test uses key names of
// its own.
platform::CredentialStore& keyring() { return *platform::secret_service_store(); }

// The entry's value, or "<error: ...>" so that a failing store shows in the comparison.
std::optional<std::string> entry(CredentialSpace space, std::string_view user) {
  // A read has three outcomes: a failure, success without an entry (nullopt), and success with a
  // value, which may be empty.
  auto read = keyring().read(space, user);
  if (!read) return "<error: " + read.error().message + ">";
  return *read;
}

TEST(SecretServiceStore, WritesReadsReplacesAndErases) {
  ASSERT_TRUE(keyring().write(CredentialSpace::frontend, "round-trip", "first"));
  // The second write to the same name must replace the first entry, not add another beside it.
  ASSERT_TRUE(keyring().write(CredentialSpace::frontend, "round-trip", "second"));
  EXPECT_EQ(entry(CredentialSpace::frontend, "round-trip"), "second");
  auto erased = keyring().erase(CredentialSpace::frontend, "round-trip");
  ASSERT_TRUE(erased) << erased.error().message;
  EXPECT_TRUE(*erased);
  EXPECT_EQ(entry(CredentialSpace::frontend, "round-trip"), std::optional<std::string>());
  // Erasing a name that has no entry is a success with the value false; only a store failure would
  // be an error.
  EXPECT_EQ(keyring().erase(CredentialSpace::frontend, "round-trip"), false);
}

TEST(SecretServiceStore, KeepsEveryByteOfTheValue) {
  // The explicit length 3 keeps the NUL, at which a plain C string would end. With the emoji, the
  // accented letter and the padding the value has 20013 bytes, well above the 2560 that the
  // front-end commands allow, so that limit is not the store's.
  const std::string value = std::string("a\0b", 3) + "\xF0\x9F\x98\x80 caf\xC3\xA9" + std::string(20000, 'x');
  ASSERT_TRUE(keyring().write(CredentialSpace::account, "acc/oauth2_token", value));
  EXPECT_EQ(entry(CredentialSpace::account, "acc/oauth2_token"), value);
  // An empty value is still an entry here: the read gives an empty string, not nullopt. The
  // get_credential command does not keep this distinction.
  ASSERT_TRUE(keyring().write(CredentialSpace::account, "acc/password", ""));
  EXPECT_EQ(entry(CredentialSpace::account, "acc/password"), std::string());
}

TEST(SecretServiceStore, SpacesDoNotSeeEachOther) {
  // The same name is written to one space, looked up in the other, then held in both, so that
  // erasing the front-end entry shows whether the account entry survives.
  ASSERT_TRUE(keyring().write(CredentialSpace::account, "shared-name", "account-secret"));
  EXPECT_EQ(entry(CredentialSpace::frontend, "shared-name"), std::optional<std::string>());
  ASSERT_TRUE(keyring().write(CredentialSpace::frontend, "shared-name", "frontend-value"));
  EXPECT_EQ(keyring().erase(CredentialSpace::frontend, "shared-name"), true);
  EXPECT_EQ(entry(CredentialSpace::account, "shared-name"), "account-secret");
}

TEST(SecretServiceStore, NamesThatCannotTravelAreRefused) {
  // Values may hold a NUL, but names may not. The explicit length is needed again, or the name
  // would be just "a" and be accepted.
  auto written = keyring().write(CredentialSpace::frontend, std::string("a\0b", 3), "v");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Attribute user is invalid: contains a NUL character");
  // The byte 0xFF occurs in no valid UTF-8 text, so this one character is enough to make the name
  // invalid.
  auto read = keyring().read(CredentialSpace::frontend, "\xff");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Attribute user is invalid: not valid UTF-8");
}

// A file that cannot be opened reads as empty text, so the log checks fail with a message instead
// of an exception.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the restore probe as a separate process under the test's home, so whatever it prints comes
// from the database and the keyring, not from this process's memory. If the pipe cannot be opened
// the result is empty, and the caller's comparison fails.
std::string run_probe(const test::TempHome& home) {
  std::string out;
  FILE* pipe = ::popen((home.env_prefix() + " '" VELTO_RESTORE_PROBE "'").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // The output is read to its end first, so the probe cannot block on a full pipe while pclose
  // waits for it. A bad exit status is recorded as a failure, but the text is still returned for
  // comparison.
  EXPECT_EQ(::pclose(pipe), 0);
  return out;
}

TEST(AccountStoreWithKeyring, RoundTripAndRestoreAtTheNextStart) {
  test::TempHome home;
  home.apply();
  {
    // The connection and the statement live in this block only, so both are gone before the probe
    // starts.
    auto conn = app::open_accounts_db();
    ASSERT_TRUE(conn) << conn.error().message;
    records::AccountConfig work;
    work.id = "acc-work";
    work.name = "Work";
    work.email = "me@work.example";
    work.username = "me";
    work.password = "work-password";
    work.oauth2_token = std::string(3000, 't');  // longer than one front-end entry may be
    work.oauth2_refresh_token = "refresh-secret";
    // Starts as a copy of the work account, so both tokens have to be cleared; otherwise the probe
    // would print a token for this account instead of "-".
    records::AccountConfig home_account = work;
    home_account.id = "acc-home";
    home_account.name = "Home";
    home_account.email = "me@home.example";
    home_account.password = "home-password";
    home_account.oauth2_token.reset();
    home_account.oauth2_refresh_token.reset();
    ASSERT_TRUE(app::save_account_config(*conn, work));
    ASSERT_TRUE(app::save_account_config(*conn, home_account));

    // The file holds no secret.
    auto stmt = conn->prepare("SELECT group_concat(config_json, '|') FROM accounts");
    // group_concat joins the rows into one string, so a single step covers both accounts.
    ASSERT_TRUE(stmt && *stmt->step());
    const std::string rows = stmt->column_text(0);
    EXPECT_EQ(rows.find("work-password"), std::string::npos);
    EXPECT_EQ(rows.find("home-password"), std::string::npos);
    EXPECT_EQ(rows.find("refresh-secret"), std::string::npos);
    // Three letters are enough to catch even a fragment of the 3000-letter token.
    EXPECT_EQ(rows.find("ttt"), std::string::npos);
  }

  const std::string restored = run_probe(home);
  // Each line holds id, name, password and access token separated by tabs, with "-" for an absent
  // token. Home comes first although it was saved second.
  EXPECT_EQ(restored, "acc-home\tHome\thome-password\t-\nacc-work\tWork\twork-password\t" + std::string(3000, 't') +
                          "\n");

  const std::string log = slurp(home.cache() / "velto-offline" / "tmp" / "velto-all-webview.log");
  // The patterns start at the tag and end with the newline, so whatever precedes the tag on a line
  // is not compared.
  EXPECT_NE(log.find("[SYSTEM] velto-all Desktop starting\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[BRIDGE] Loaded 2 saved accounts\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[BRIDGE]   Restoring: Work (me@work.example)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[BRIDGE]   Restoring: Home (me@home.example)\n"), std::string::npos) << log;

  // Removing an account takes its secrets with it.
  auto conn = app::open_accounts_db();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(app::delete_account_config(*conn, "acc-work"));
  // account_secret_user builds the entry name from the account id and the field, so the lookup
  // does not repeat the naming scheme here.
  EXPECT_EQ(entry(CredentialSpace::account, app::account_secret_user("acc-work", "password")),
            std::optional<std::string>());
  EXPECT_EQ(entry(CredentialSpace::account, app::account_secret_user("acc-work", "oauth2_token")),
            std::optional<std::string>());
  // A second probe run shows that the other account and its password outlived the deletion.
  EXPECT_EQ(run_probe(home), "acc-home\tHome\thome-password\t-\n");
}

// Drives commands through the dispatcher on a runtime of its own.
class CredentialCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.emplace(app::make_bridge_state({}));
    ASSERT_TRUE(commands::register_credentials(dispatcher_, *state_));
    ASSERT_TRUE(commands::register_biometric(dispatcher_, *state_));
  }
  dispatch::Reply call(std::string_view name, nlohmann::json args) {
    // The promise is shared with the callback because a reply may arrive after the wait below has
    // given up and this function has returned.
    auto promise = std::make_shared<std::promise<dispatch::Reply>>();
    auto future = promise->get_future();
    dispatcher_.invoke(name, std::move(args), [promise](dispatch::Reply reply) { promise->set_value(std::move(reply)); });
    // A command that never replies becomes an ordinary failed reply after 60 seconds, so the test
    // fails instead of hanging.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no reply within 60 s");
    return future.get();
  }

  // The runtime is declared before the dispatcher that is built on it, so it is constructed first
  // and destroyed after it.
  runtime::Runtime runtime_{2};
  dispatch::Dispatcher dispatcher_{runtime_};
  std::optional<app::BridgeState> state_;
};

TEST_F(CredentialCommandsTest, StoreGetDelete) {
  EXPECT_EQ(call("store_credential", {{"key", "a"}, {"value", "b"}}), "true");
  // Replies are JSON text, so a string comes back with its quotes while a boolean is the bare word
  // true.
  EXPECT_EQ(call("get_credential", {{"key", "a"}}), "\"b\"");
  EXPECT_EQ(call("store_credential", {{"key", "a"}, {"value", "c\xF0\x9F\x98\x80"}}), "true");
  EXPECT_EQ(call("get_credential", {{"key", "a"}}), "\"c\xF0\x9F\x98\x80\"");
  EXPECT_EQ(call("delete_credential", {{"key", "a"}}), "true");
  EXPECT_EQ(call("get_credential", {{"key", "a"}}), "\"\"");
  // Deleting a key that was never stored still answers true, although the store itself reports
  // false for a missing entry.
  EXPECT_EQ(call("delete_credential", {{"key", "never-stored"}}), "true");
  EXPECT_EQ(call("get_credential", {{"key", "never-stored"}}), "\"\"");
}

TEST_F(CredentialCommandsTest, EmptyValueReadsLikeNoEntry) {
  EXPECT_EQ(call("store_credential", {{"key", "empty"}, {"value", ""}}), "true");
  EXPECT_EQ(call("get_credential", {{"key", "empty"}}), "\"\"");
}

TEST_F(CredentialCommandsTest, LimitsAreEnforcedBeforeTheStoreIsTouched) {
  // 514 is one above the limit of 513. The value is passed to all three commands so that one loop
  // can serve them; the key's length decides the reply.
  const std::string long_key(514, 'k');
  const std::string key_text = "Attribute 'user' is longer than platform limit of 513 chars";
  for (const char* command : {"store_credential", "get_credential", "delete_credential"}) {
    auto reply = call(command, {{"key", long_key}, {"value", "v"}});
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error().message, key_text) << command;
  }
  // The limit counts bytes of UTF-16, two for each of these letters: 1280 letters make exactly
  // 2560 and pass, 1281 make 2562 and are refused.
  EXPECT_EQ(call("store_credential", {{"key", "big"}, {"value", std::string(1280, 'v')}}), "true");
  auto over = call("store_credential", {{"key", "big"}, {"value", std::string(1281, 'v')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // The refused write must leave the earlier value in place.
  EXPECT_EQ(call("get_credential", {{"key", "big"}}), "\"" + std::string(1280, 'v') + "\"");
}

TEST_F(CredentialCommandsTest, FrontendKeysCannotReachAccountSecrets) {
  ASSERT_TRUE(keyring().write(CredentialSpace::account, "acc-x/password", "account-secret"));
  // The commands look in the front-end space, so the same name finds nothing there, and the delete
  // that follows answers true without touching the account entry.
  EXPECT_EQ(call("get_credential", {{"key", "acc-x/password"}}), "\"\"");
  EXPECT_EQ(call("delete_credential", {{"key", "acc-x/password"}}), "true");
  EXPECT_EQ(entry(CredentialSpace::account, "acc-x/password"), "account-secret");
}

TEST_F(CredentialCommandsTest, PresenceCheckReportsTheVerifierUnavailable) {
  auto reply = call("verify_user_presence", {{"reason", "Unlock your mail"}});
  // The missing verifier comes back as an error reply, not as the JSON value false.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Windows Hello unavailable (availability code 1)");
}

}  // namespace
}  // namespace velto
