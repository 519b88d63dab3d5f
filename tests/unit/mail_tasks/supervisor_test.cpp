// The choice of mailboxes to watch and the supervisor's bookkeeping of them:
// the cap, INBOX first, and what a stopped run refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imap/response.hpp"
#include "mail/account_background.hpp"
#include "mail/account_tasks.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail_tasks/task_harness.hpp"

namespace velto::mail {
namespace {

// Without attributes the mailbox counts as selectable; the cases add only those that matter to
// them.
imap::ListData listed(std::string name, std::vector<std::string> attributes = {}) {
  imap::ListData l;
  l.mailbox = std::move(name);
  l.attributes = std::move(attributes);
  return l;
}

// Order, duplicates and the cap work together: INBOX is moved to the front first and takes one of
// the five places, so in the seven-name case E and F drop out although only four names stand
// before E besides INBOX.
TEST(WatchedMailboxes, InboxFirstThenSelectableOnesInServerOrderUpToFive) {
  struct Case {
    const char* label;
    std::vector<imap::ListData> list;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"INBOX listed late comes first",
       {listed("Archive"), listed("Sent"), listed("INBOX")},
       {"INBOX", "Archive", "Sent"}},
      {"not selectable is left out",
       {listed("INBOX"), listed("Shared", {"\\Noselect", "\\HasChildren"}), listed("Gone", {"\\NonExistent"}),
        listed("Drafts", {"\\Drafts"})},
       {"INBOX", "Drafts"}},
      {"attributes in any case", {listed("INBOX"), listed("Odd", {"\\NOSELECT"})}, {"INBOX"}},
      {"at most five",
       {listed("A"), listed("B"), listed("INBOX"), listed("C"), listed("D"), listed("E"), listed("F")},
       {"INBOX", "A", "B", "C", "D"}},
      {"INBOX's name as the server spells it", {listed("Inbox"), listed("A")}, {"Inbox", "A"}},
      {"no INBOX listed", {listed("A"), listed("B")}, {"A", "B"}},
      {"an unselectable INBOX is not watched", {listed("INBOX", {"\\Noselect"}), listed("A")}, {"A"}},
      {"a name listed twice once", {listed("INBOX"), listed("A"), listed("A")}, {"INBOX", "A"}},
      {"nothing listed", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(choose_watched_mailboxes(c.list), c.expect);
  }
}

// INBOX and A to D fill the five places. The refused "inbox" must not use one up, or D would
// already fail.
TEST(Supervisor, WatchPlacesAreCappedPerRunAndFreedOnlyByAStop) {
  testing::TaskBench bench;
  AccountTasks& tasks = bench.tasks();
  const std::string id = testing::unique_key();
  TaskScope scope = tasks.scope_of(id);
  EXPECT_TRUE(tasks.claim_watch(scope, "INBOX"));
  EXPECT_FALSE(tasks.claim_watch(scope, "inbox"));  // the same mailbox
  for (const char* m : {"A", "B", "C", "D"}) EXPECT_TRUE(tasks.claim_watch(scope, m)) << m;
  EXPECT_FALSE(tasks.claim_watch(scope, "E"));
  // A second scope_of for a running account joins the same run, so a fresh scope is no way round
  // the cap.
  EXPECT_FALSE(tasks.claim_watch(tasks.scope_of(id), "E"));  // the same run
  // Another account has places of its own.
  EXPECT_TRUE(tasks.claim_watch(tasks.scope_of(testing::unique_key()), "INBOX"));

  ASSERT_TRUE(bench.stop(id));
  // The stopped run takes nothing more; the account's next scope is a new run.
  EXPECT_TRUE(scope.stopping());
  // The refusal comes from the scope being stopped, not from the name: F was never claimed.
  EXPECT_FALSE(tasks.claim_watch(scope, "F"));
  EXPECT_FALSE(tasks.spawn(scope, [](TaskScope) -> asio::awaitable<void> { co_return; }));
  TaskScope next = tasks.scope_of(id);
  EXPECT_FALSE(next.stopping());
  // INBOX was claimed in the old run; that it can be claimed again shows the stop gave the places
  // back.
  EXPECT_TRUE(tasks.claim_watch(next, "INBOX"));
}

}  // namespace
}  // namespace velto::mail
