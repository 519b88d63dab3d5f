// Building the IMAP mail adapter from an account record, and the cache folder.
#include <gtest/gtest.h>

#include "mail/cache_dir.hpp"
#include "mail/imap_adapter.hpp"
#include "support/run.hpp"
#include "support/sample_account.hpp"
#include "support/temp_home.hpp"

namespace velto::mail {
namespace {

// An account with neither server set.
records::AccountConfig record() {
  records::AccountConfig c = test::sample_account("acc-1");
  c.password = "pw";
  c.imap_host.reset();
  c.smtp_host.reset();
  return c;
}

using test::run_coroutine;

TEST(NewImapAdapter, UnsetHostsAndPortsGiveEmptyHostsAndDefaultPorts) {
  ImapAdapter a = new_imap_adapter(record());
  EXPECT_EQ(a.account_id, "acc-1");
  EXPECT_EQ(a.imap_host, "");
  EXPECT_EQ(a.smtp_host, "");
  EXPECT_EQ(a.imap_port, 993);
  EXPECT_EQ(a.smtp_port, 587);
  EXPECT_EQ(a.username, "me");
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(a.smtp_username, "me");
  EXPECT_EQ(a.smtp_password, "pw");
  EXPECT_EQ(a.move_support->load(), static_cast<std::int8_t>(MoveSupport::unknown));
  EXPECT_EQ(a.trash_folder->get(), nullptr);
  EXPECT_EQ(a.smtp_transport->transport, nullptr);
}

TEST(NewImapAdapter, TakesGivenHostsAndPorts) {
  auto c = record();
  c.imap_host = "imap.example.org";
  c.imap_port = 143;
  c.smtp_host = "";
  c.smtp_port = 465;
  c.imap_tls = false;  // not read: IMAP always speaks TLS from the first byte
  ImapAdapter a = new_imap_adapter(c);
  EXPECT_EQ(a.imap_host, "imap.example.org");
  EXPECT_EQ(a.imap_port, 143);
  EXPECT_EQ(a.smtp_host, "");
  EXPECT_EQ(a.smtp_port, 465);
}

TEST(NewImapAdapter, CopiesShareCachesButSeparateAdaptersDoNot) {
  ImapAdapter a = new_imap_adapter(record());
  ImapAdapter copy = a;
  ImapAdapter other = new_imap_adapter(record());
  EXPECT_EQ(copy.move_support, a.move_support);
  EXPECT_EQ(copy.trash_folder, a.trash_folder);
  EXPECT_EQ(copy.smtp_transport, a.smtp_transport);
  EXPECT_NE(other.move_support, a.move_support);
  EXPECT_NE(other.trash_folder, a.trash_folder);
  EXPECT_NE(other.smtp_transport, a.smtp_transport);
  a.move_support->store(static_cast<std::int8_t>(MoveSupport::refused));
  EXPECT_EQ(copy.move_support->load(), static_cast<std::int8_t>(MoveSupport::refused));
  EXPECT_EQ(other.move_support->load(), static_cast<std::int8_t>(MoveSupport::unknown));
}

// No server named and nothing cached: the failure comes before any network
// access, and the mailbox listing has no cached names to fall back on.
TEST(ImapAdapterOperations, AccountWithoutHostFailsBeforeAnyNetwork) {
  test::TempHome home;
  home.apply();
  ImapAdapter a = new_imap_adapter(record());
  const MailAdapter& mail = a;
  auto listed = run_coroutine(mail.list_mailboxes());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "IMAP connect: no host name");
  auto delimiter = run_coroutine(mail.get_hierarchy_delimiter());
  ASSERT_FALSE(delimiter);
  EXPECT_EQ(delimiter.error().message, "IMAP connect: no host name");
}

TEST(ResolveImapCacheDir, IsBelowTheDataHome) {
  test::TempHome home;
  home.apply();
  EXPECT_EQ(resolve_imap_cache_dir(), home.data() / "velto" / "imap-cache");
  EXPECT_FALSE(std::filesystem::exists(resolve_imap_cache_dir()));  // creates nothing
}

}  // namespace
}  // namespace velto::mail
