// The front-end's credential entries: size limits, texts, and the separation
// of their key space from the account secrets. The in-memory store stands in
// for the Secret Service (the real one is proven in the integration tests).
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "platform/presence.hpp"

namespace velto::platform {
namespace {

TEST(CredentialLimits, KeyOf513BytesIsAcceptedAnd514Refused) {
  MemoryCredentialStore store;
  EXPECT_TRUE(credential_store_set(store, std::string(513, 'k'), "v"));
  const std::string long_key(514, 'k');
  const std::string text = "Attribute 'user' is longer than platform limit of 513 chars";
  auto set = credential_store_set(store, long_key, "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, text);
  auto get = credential_store_get(store, long_key);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message, text);
  auto del = credential_store_delete(store, long_key);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message, text);
  EXPECT_EQ(store.size(), 1u);
}

TEST(CredentialLimits, ValueIsMeasuredInUtf16CodeUnits) {
  MemoryCredentialStore store;
  const std::string refused = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  EXPECT_TRUE(credential_store_set(store, "k", std::string(1280, 'a')));
  auto over = credential_store_set(store, "k", std::string(1281, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, refused);
  // U+1F600 takes two code units: 640 of them are exactly 1,280 units.
  std::string emoji;
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(credential_store_set(store, "k", emoji));
  auto emoji_over = credential_store_set(store, "k", emoji + "a");
  ASSERT_FALSE(emoji_over);
  EXPECT_EQ(emoji_over.error().message, refused);
  // Three-byte characters are one unit each.
  std::string bmp;
  for (int i = 0; i < 1280; ++i) bmp += "\xE2\x82\xAC";
  EXPECT_TRUE(credential_store_set(store, "k", bmp));
  // A refused store leaves the earlier value as it was.
  EXPECT_EQ(credential_store_get(store, "k"), bmp);
}

TEST(CredentialEntries, MissingEntryReadsAsEmptyAndDeletesAsDone) {
  MemoryCredentialStore store;
  EXPECT_EQ(credential_store_get(store, "never"), std::string());
  EXPECT_TRUE(credential_store_delete(store, "never"));
}

TEST(CredentialEntries, SecondStoreReplacesTheFirst) {
  MemoryCredentialStore store;
  ASSERT_TRUE(credential_store_set(store, "a", "b"));
  ASSERT_TRUE(credential_store_set(store, "a", "c"));
  EXPECT_EQ(credential_store_get(store, "a"), "c");
  ASSERT_TRUE(credential_store_delete(store, "a"));
  EXPECT_EQ(credential_store_get(store, "a"), std::string());
}

TEST(CredentialEntries, FrontendKeysNeverReachAccountSecrets) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write(CredentialSpace::account, "a1/password", "secret"));
  EXPECT_EQ(credential_store_get(store, "a1/password"), std::string());
  ASSERT_TRUE(credential_store_set(store, "a1/password", "overwrite"));
  ASSERT_TRUE(credential_store_delete(store, "a1/password"));
  EXPECT_EQ(store.peek(CredentialSpace::account, "a1/password"), "secret");
}

TEST(CredentialEntries, StoreFailuresPassTheirTextOn) {
  MemoryCredentialStore store;
  store.set_failure("Platform secure storage failure: boom");
  auto got = credential_store_get(store, "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Platform secure storage failure: boom");
}

TEST(PresenceCheck, LinuxReportsTheVerifierUnavailable) {
  auto checked = check_user_presence("Confirm it is you");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Windows Hello unavailable (availability code 1)");
  EXPECT_FALSE(check_user_presence(""));
}

}  // namespace
}  // namespace velto::platform

namespace velto::platform {
namespace {

// With no session bus to reach, the Secret Service store fails at once with
// the no-access text, and nothing falls back to storing in the clear.
TEST(SecretServiceStore, UnreachableServiceFailsWithTheNoAccessText) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-bus", 1);
  auto store = secret_service_store();
  auto written = store->write(CredentialSpace::frontend, "k", "v");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message.rfind("Couldn't access platform secure storage: ", 0), 0u)
      << written.error().message;
  auto read = store->read(CredentialSpace::frontend, "k");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message.rfind("Couldn't access platform secure storage: ", 0), 0u) << read.error().message;
  auto erased = store->erase(CredentialSpace::frontend, "k");
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().message.rfind("Couldn't access platform secure storage: ", 0), 0u)
      << erased.error().message;
}

}  // namespace
}  // namespace velto::platform
