// The offline root, folder names, the current user and its cached connections.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "offline/store.hpp"
#include "support/temp_home.hpp"

namespace velto::offline {
namespace {

namespace fs = std::filesystem;

// Drives an offline store through its life against a temporary home: a root is set, a user is made
// current, and that user's bodies and outbox databases are opened, cached and let go. The test
// framework builds a new fixture for every test, so no root, user or connection carries over.
// SetUp only works out the root path; tests call init() themselves, which leaves room to check how
// the store answers before it has a root. Results are checked through returned errors, files on
// disk, captured stderr and handle identity.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty root would turn the path below into a relative "offline" in the working directory.
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(home_.root().empty());
    root_ = home_.root() / "offline";
  }

  void init() { ASSERT_TRUE(store_.init_root_at(root_)); }

  // Members are destroyed in reverse order, so the store and its cached connections go before the
  // home that holds their files.
  test::TempHome home_;
  fs::path root_;
  OfflineStore store_;
};

TEST(UserFolderName, KeepsCleanNamesAndMarksCleanedOnes) {
  EXPECT_EQ(user_folder_name("alice@example.org"), "alice@example.org");
  EXPECT_EQ(user_folder_name("A-b.c_d"), "A-b.c_d");
  EXPECT_EQ(user_folder_name(""), "");
  // One "_" per replaced character, also for multi-byte ones, then the hash.
  const std::string cafe = user_folder_name("café noël");
  EXPECT_TRUE(cafe.starts_with("caf__no_l+")) << cafe;
  // The prefix has 10 characters and the hash 12, so 22 in all. The length is pinned here, not the
  // hash value.
  EXPECT_EQ(cafe.size(), std::string("caf__no_l+").size() + 12);
}

TEST(UserFolderName, NamesThatCleanAlikeGetDifferentFolders) {
  const std::string a = user_folder_name("a b");
  const std::string b = user_folder_name("a/b");
  // Both names clean to "a_b", so the part after "+" has to come from the original name; a hash of
  // the cleaned one would be equal for both.
  EXPECT_TRUE(a.starts_with("a_b+"));
  EXPECT_TRUE(b.starts_with("a_b+"));
  EXPECT_NE(a, b);
  // A clean name never carries "+", so it cannot hit a hashed folder.
  EXPECT_NE(user_folder_name("a_b"), a);
  EXPECT_EQ(user_folder_name("a b"), a);  // stable
}

TEST(TrimUnicodeSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // The spaces differ in UTF-8 length: U+00A0 takes two bytes, U+2003 and U+3000 three. Trimming
  // therefore has to remove whole characters, and spaces inside the name must stay.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  bob  ", "bob"},
      {"\t\r\nbob\n", "bob"},
      {"\u00a0\u2003bob\u3000", "bob"},
      {"b o b", "b o b"},
      {"   ", ""},
      {"", ""},
      {"\u200bbob", "\u200bbob"},  // zero-width space is not White_Space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST_F(StoreTest, RootIsUnsetUntilInitialisedAndSetOnlyOnce) {
  auto none = store_.root();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "offline root not initialised — call init first");

  init();
  EXPECT_TRUE(fs::is_directory(root_ / "blobs"));
  EXPECT_TRUE(fs::is_directory(root_ / "users"));
  EXPECT_EQ(store_.root().value(), root_);

  // A second root is refused even though it is a different folder, and the first stays in force,
  // so paths already built on it remain right.
  auto again = store_.init_root_at(home_.root() / "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "OFFLINE_ROOT already set");
  EXPECT_EQ(store_.root().value(), root_);
}

TEST_F(StoreTest, RootThatCannotBeCreatedNamesThePath) {
  // A regular file used as a parent makes creating the folder fail whatever the permissions are.
  // The temporary stream is closed at the end of this statement.
  std::ofstream(home_.root() / "file") << "x";
  auto r = store_.init_root_at(home_.root() / "file" / "offline");
  ASSERT_FALSE(r);
  // The comparison stops after the path because the rest is the system's own wording.
  EXPECT_TRUE(r.error().message.starts_with("mkdir " + (home_.root() / "file" / "offline").string() + ": "))
      << r.error().message;
  EXPECT_FALSE(store_.root());
}

TEST_F(StoreTest, InitFromRoamingDataUsesTheIdentifierFolder) {
  // Has to precede init_root(), which takes no path and is expected to end up below this home's
  // data folder.
  home_.apply();
  ASSERT_TRUE(store_.init_root());
  EXPECT_EQ(store_.root().value(), home_.data() / "com.morvask-software.velto-offline" / "offline");
}

TEST_F(StoreTest, InitCommandSetsOnceAndThenRepliesTheSamePath) {
  home_.apply();
  auto first = store_.init_command();
  ASSERT_TRUE(first) << first.error().message;
  // Removing a folder that the first call made shows whether the second one repeats the setup or
  // just answers with the root already set.
  fs::remove_all(*first / "users");
  auto second = store_.init_command();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(fs::exists(*first / "users"));  // nothing created again
}

TEST_F(StoreTest, UserDirRefusesEmptyAndDotOnlyNames) {
  init();
  // As path parts, "." would mean the users folder itself and ".." the offline root, so a user
  // with such a name would have no folder of their own.
  for (const char* name : {"", ".", "..", "..."}) {
    auto r = store_.user_dir(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "offline: empty username");
  }
  auto ok = store_.user_dir("bob");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root_ / "users" / "bob");
  // init() made only "users", so this folder comes from the user_dir call itself.
  EXPECT_TRUE(fs::is_directory(*ok));
}

TEST_F(StoreTest, UserDirWithoutRootFailsAfterTheNameCheck) {
  // Neither a root nor a name is given here, so the error returned shows which check comes first.
  EXPECT_EQ(store_.user_dir("").error().message, "offline: empty username");
  EXPECT_EQ(store_.user_dir("bob").error().message, "offline root not initialised — call init first");
}

TEST_F(StoreTest, NoCurrentUserMeansEveryOpenFails) {
  // With a root in place, the missing user is the cause left for the failures below.
  init();
  EXPECT_EQ(store_.current_user().error().message,
            "offline: no current user — call offline_set_current_user first");
  EXPECT_EQ(store_.open_bodies_db().error().message,
            "offline: no current user — call offline_set_current_user first");
  EXPECT_EQ(store_.open_outbox_db().error().message,
            "offline: no current user — call offline_set_current_user first");
}

TEST_F(StoreTest, SetCurrentUserTrimsAndRepliesTheFolder) {
  init();
  auto dir = store_.set_current_user("  bob \n");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, root_ / "users" / "bob");
  EXPECT_EQ(store_.current_user().value(), "bob");
  // No open call was made: setting the user already opens the bodies database.
  EXPECT_TRUE(fs::exists(*dir / "bodies.db"));
  EXPECT_FALSE(fs::exists(*dir / "outbox.db"));  // opened by the first outbox use only
}

TEST_F(StoreTest, NonAsciiNameIsKeptUnchangedAsTheUser) {
  init();
  auto dir = store_.set_current_user("café noël");
  ASSERT_TRUE(dir);
  EXPECT_EQ(store_.current_user().value(), "café noël");
  // The folder carries the cleaned and hashed form while current_user() keeps the original, so a
  // path must be built from the folder name and not from the user name.
  EXPECT_EQ(dir->filename().string(), user_folder_name("café noël"));
}

TEST_F(StoreTest, BlankNameFailsAndKeepsTheCurrentUser) {
  init();
  ASSERT_TRUE(store_.set_current_user("bob"));
  // Trimming comes before the emptiness check: these spaces, the tab and U+3000 leave nothing, and
  // the call fails before it touches the current user.
  auto r = store_.set_current_user(" \t\u3000 ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "offline_set_current_user: username is empty");
  EXPECT_EQ(store_.current_user().value(), "bob");
}

TEST_F(StoreTest, SetUserBeforeRootMakesItCurrentAndFails) {
  auto r = store_.set_current_user("bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "offline root not initialised — call init first");
  // Unlike a blank name, a missing root does not stop the switch: the name is taken over although
  // the call reports an error.
  EXPECT_EQ(store_.current_user().value(), "bob");
}

TEST_F(StoreTest, ConnectionsAreCachedForTheSameUser) {
  init();
  ASSERT_TRUE(store_.set_current_user("bob"));
  auto a = store_.open_bodies_db();
  ASSERT_TRUE(a);
  ASSERT_TRUE(store_.set_current_user("bob"));  // same name: nothing emptied
  auto b = store_.open_bodies_db();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->same_as(*b));

  auto o1 = store_.open_outbox_db();
  auto o2 = store_.open_outbox_db();
  ASSERT_TRUE(o1 && o2);
  EXPECT_TRUE(o1->same_as(*o2));
  // The two databases have separate slots, so a handle to one is never answered with the other.
  EXPECT_FALSE(o1->same_as(*a));
}

TEST_F(StoreTest, SimultaneousFirstOpensShareOneConnection) {
  init();
  // This already opens bodies.db, which is why the race below uses the outbox: it still has its
  // first open ahead.
  ASSERT_TRUE(store_.set_current_user("bob"));
  // The starting error shows up in the assertion if an opener leaves its element unset. Each
  // thread writes its own element, so the vector needs no lock.
  std::vector<Result<SharedConnection>> got(8, fail("not run"));
  {
    // The threads join when this vector is destroyed at the end of the block, so the results are
    // read only after all eight are written.
    std::vector<std::jthread> openers;
    for (auto& g : got) openers.emplace_back([&] { g = store_.open_outbox_db(); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_TRUE(g->same_as(*got[0]));
  }
}

TEST_F(StoreTest, ChangingUserEmptiesTheSlotsButKeepsOldHandlesUsable) {
  init();
  ASSERT_TRUE(store_.set_current_user("bob"));
  // Held across the switch, so from then on this handle keeps bob's connection open, not the slot.
  auto old_bodies = store_.open_bodies_db();
  ASSERT_TRUE(old_bodies);
  ASSERT_TRUE(store_.set_current_user("carol"));
  auto new_bodies = store_.open_bodies_db();
  ASSERT_TRUE(new_bodies);
  EXPECT_FALSE(old_bodies->same_as(*new_bodies));
  // A command that obtained the connection before the change finishes on it.
  auto lock = old_bodies->lock();
  ASSERT_TRUE(lock);
  EXPECT_TRUE((*lock)->exec("SELECT 1 FROM bodies"));
  EXPECT_TRUE(fs::exists(root_ / "users" / "carol" / "bodies.db"));
}

TEST_F(StoreTest, NamesThatCleanAlikeDoNotShareDatabases) {
  init();
  auto a = store_.set_current_user("a b");
  auto b = store_.set_current_user("a/b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  {
    // "a/b" was set last, so the row goes into its database. The block ends before the switch
    // back, which releases both the lock and the handle.
    auto conn = store_.open_bodies_db();
    ASSERT_TRUE(conn);
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec("INSERT INTO folder_backfill VALUES ('acc','INBOX','s1',1)"));
  }
  ASSERT_TRUE(store_.set_current_user("a b"));
  auto conn = store_.open_bodies_db();
  ASSERT_TRUE(conn);
  auto lock = conn->lock();
  ASSERT_TRUE(lock);
  // A shared file would give 1 here.
  EXPECT_EQ((*lock)->query_int64("SELECT COUNT(*) FROM folder_backfill").value(), 0);
}

TEST_F(StoreTest, ClearForgetsUserAndConnections) {
  init();
  store_.clear_current_user();  // nothing set: still fine
  ASSERT_TRUE(store_.set_current_user("bob"));
  auto held = store_.open_bodies_db();
  ASSERT_TRUE(held);
  store_.clear_current_user();
  EXPECT_FALSE(store_.current_user());
  // The open fails for lack of a user instead of handing out the connection cached before.
  EXPECT_FALSE(store_.open_bodies_db());
  EXPECT_EQ(held->use_count(), 1);  // the slot let go; ours keeps it open
}

TEST_F(StoreTest, OrphanIndexRowsArePurgedWhenTheUserChanges) {
  init();
  ASSERT_TRUE(store_.set_current_user("bob"));
  {
    auto conn = store_.open_bodies_db();
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    // An index row is kept when account, folder and uid all match a row in bodies. ('a','f','1')
    // does; ('a','f','2') differs in uid and ('a','g','1') in folder, so two rows are orphans and
    // one remains.
    ASSERT_TRUE((*lock)->exec(
        "INSERT INTO bodies (account_id, folder, uid, text_gz, fetched_at) VALUES ('a','f','1',x'00',1);"
        "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES ('a','f','1','kept','');"
        "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES ('a','f','2','gone','');"
        "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES ('a','g','1','gone','');"));
  }
  // The same name again: no change, no purge.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store_.set_current_user("bob"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Without this, setting bob again would count as no change and skip the purge.
  store_.clear_current_user();
  // Capture starts right before the call, since the whole text is compared, and the previous
  // capture must have been fetched first.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store_.set_current_user("bob"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[offline_set_current_user] purged 2 orphan bodies_fts rows for bob\n");
  auto conn = store_.open_bodies_db();
  auto lock = conn->lock();
  EXPECT_EQ((*lock)->query_int64("SELECT COUNT(*) FROM bodies_fts").value(), 1);
}

TEST_F(StoreTest, FirstUserOfANewProcessIsPurgedToo) {
  init();
  ASSERT_TRUE(store_.set_current_user("bob"));
  {
    auto conn = store_.open_bodies_db();
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec("INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) "
                              "VALUES ('a','f','9','orphan','')"));
  }
  // Lets go of the first store's cached connection before another store opens the same file.
  store_.clear_current_user();
  // Root and current user belong to the store object, so this one accepts a root that store_
  // already has, and bob is a change for it.
  OfflineStore restarted;  // the next run of the program over the same root
  ASSERT_TRUE(restarted.init_root_at(root_));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(restarted.set_current_user("bob"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[offline_set_current_user] purged 1 orphan bodies_fts rows for bob\n");
}

TEST_F(StoreTest, DamagedOutboxFileFailsEveryOpenUntilFixed) {
  init();
  ASSERT_TRUE(store_.set_current_user("bob"));
  // The user is set first because that creates the folder; a stream does not. The outbox is still
  // unopened, so the filler text is what its first open finds.
  std::ofstream(root_ / "users" / "bob" / "outbox.db") << std::string(4096, 'y');
  for (int i = 0; i < 2; ++i) EXPECT_EQ(store_.open_outbox_db().error().message, "file is not a database");
  EXPECT_TRUE(store_.open_bodies_db());  // the two databases are independent
  // The open that follows creates a new file, which shows that the earlier failures were not
  // remembered.
  fs::remove(root_ / "users" / "bob" / "outbox.db");
  EXPECT_TRUE(store_.open_outbox_db());
}

TEST_F(StoreTest, NoPurgeLineWhenNothingIsOrphaned) {
  init();
  // Covers two switches, from nobody to bob and from bob to carol. A purge that removes nothing
  // must stay silent and not report 0 rows.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store_.set_current_user("bob"));
  ASSERT_TRUE(store_.set_current_user("carol"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StoreTest, DamagedBodiesFileFailsTheOpenAndLeavesTheSlotEmpty) {
  init();
  // Made by hand so that the damaged file is there before the store first opens it.
  fs::create_directories(root_ / "users" / "bob");
  std::ofstream(root_ / "users" / "bob" / "bodies.db") << std::string(4096, 'x');
  auto r = store_.set_current_user("bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file is not a database");
  EXPECT_EQ(store_.current_user().value(), "bob");  // stays current
  // The next command tries again, and succeeds once the file is fixed.
  fs::remove(root_ / "users" / "bob" / "bodies.db");
  // The user is not set again: an empty slot is filled by the open itself.
  EXPECT_TRUE(store_.open_bodies_db());
}

TEST_F(StoreTest, ADatabaseThatCannotBeOpenedNamesTheFileAndTheCause) {
  init();
  const fs::path file = root_ / "users" / "bob" / "bodies.db";
  fs::create_directories(file);  // a folder where the database belongs
  auto r = store_.set_current_user("bob");
  ASSERT_FALSE(r);
  // The message joins the path, SQLite's own text and, in brackets, the system's cause, since
  // SQLite's text alone does not say what is wrong with the file.
  EXPECT_EQ(r.error().message, "open " + file.string() + ": unable to open database file (Is a directory)");
  // Works on a folder too, as long as it is empty.
  fs::remove(file);
  EXPECT_TRUE(store_.open_bodies_db());  // repaired: the next command opens it
}

TEST_F(StoreTest, FailedConnectionLockIsReportedAndTheConnectionReplaced) {
  init();
  ASSERT_TRUE(store_.set_current_user("bob"));
  auto conn = store_.open_bodies_db();
  ASSERT_TRUE(conn);
  try {
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec("BEGIN; INSERT INTO folder_backfill VALUES ('a','f','s',1);"));
    // Thrown while the lock is held, so unwinding destroys the lock with the transaction still
    // open. That marks the connection as failed, and the empty handler lets the test go on to
    // check the mark.
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(conn->failed());
  auto refused = conn->lock();
  // The old handle stays refused; a caller has to ask the store again to get a usable connection.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "poisoned lock: another task failed inside");

  // The next command gets a fresh connection; the half-done work was rolled back.
  auto fresh = store_.open_bodies_db();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->same_as(*conn));
  auto lock = fresh->lock();
  ASSERT_TRUE(lock);
  // The row was inserted after BEGIN and never committed, so the new connection counts 0.
  EXPECT_EQ((*lock)->query_int64("SELECT COUNT(*) FROM folder_backfill").value(), 0);
  EXPECT_FALSE((*lock)->in_transaction());
}

TEST_F(StoreTest, InventoryWithoutRootFails) {
  auto r = store_.inventory();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "offline root not initialised — call init first");
}

TEST_F(StoreTest, InventoryCountsDatabasesOfTheCurrentUserAndAllBlobs) {
  init();
  // A root is enough for an inventory: without a user the database sizes are zero and the call
  // still succeeds.
  auto none = store_.inventory();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bodies_db_bytes, 0u);
  EXPECT_EQ(none->outbox_db_bytes, 0u);
  EXPECT_EQ(none->blobs_count, 0u);
  EXPECT_EQ(none->total_bytes, 0u);

  // Blobs need no current user. The 5 bytes of "hello" and the 3 of the leftover file make the 8
  // expected below, in two files.
  ASSERT_TRUE(store_.put_blob("hello"));
  std::ofstream(root_ / "blobs" / "left.tmp") << "123";
  auto blobs_only = store_.inventory();
  ASSERT_TRUE(blobs_only);
  EXPECT_EQ(blobs_only->bodies_db_bytes, 0u);
  EXPECT_EQ(blobs_only->blobs_count, 2u);  // the leftover temporary file counts
  EXPECT_EQ(blobs_only->blobs_bytes, 8u);

  ASSERT_TRUE(store_.set_current_user("bob"));
  auto after = store_.inventory();
  ASSERT_TRUE(after);
  EXPECT_GT(after->bodies_db_bytes, 0u);
  EXPECT_EQ(after->outbox_db_bytes, 0u);
  // The outbox does not exist yet and counts as 0, so it can be left out of this sum.
  EXPECT_EQ(after->total_bytes, after->bodies_db_bytes + after->blobs_bytes);

  // The first open creates the file, which is what lifts its size above zero.
  ASSERT_TRUE(store_.open_outbox_db());
  EXPECT_GT(store_.inventory()->outbox_db_bytes, 0u);
}

TEST(InventoryReply, KeysInOrder) {
  Inventory inv;
  // The quotes in the path check escaping: each must come out as a backslash and a quote.
  inv.root = "/r/\"q\"";
  inv.bodies_db_bytes = 1;
  inv.outbox_db_bytes = 2;
  inv.blobs_bytes = 3;
  inv.blobs_count = 4;
  // The sum of the three sizes, 1 + 2 + 3; the blob count of 4 is not part of it. All the numbers
  // differ, so two swapped fields would show.
  inv.total_bytes = 6;
  EXPECT_EQ(encode_inventory_reply(inv),
            R"({"root":"/r/\"q\"","bodies_db_bytes":1,"outbox_db_bytes":2,"blobs_bytes":3,"blobs_count":4,)"
            R"("total_bytes":6})");
}

}  // namespace
}  // namespace velto::offline
