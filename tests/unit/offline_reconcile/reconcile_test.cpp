// Reconciliation against account caches written in the test: which files are
// read, which rows are proven gone, that all four tables and their key tables
// change together or not at all, and which blobs the clean-up may remove.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "db/sqlite.hpp"
#include "offline/attachment_text_index.hpp"
#include "offline/attachments_store.hpp"
#include "offline/blob_gc_lock.hpp"
#include "offline/bodies_store.hpp"
#include "offline/files_store.hpp"
#include "offline/reconcile.hpp"
#include "offline/store.hpp"
#include "support/poll.hpp"
#include "support/temp_home.hpp"

namespace velto::offline {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// Each test writes small SQLite caches into the fixture's cache folder, stores bodies and
// attachments through the offline stores, then scans the caches and reconciles the rows against
// what the scan found. The scan result carries the proof: an account it reports nothing about
// keeps its rows unless the folder listing was complete and the account is not configured. Blobs
// are judged across users, so some tests sign in several of them before the run. The helpers work
// on whichever user is signed in when they are called. The last test replaces the single-threaded
// sequence with two threads and forces the order of their locks.
constexpr const char* kAlpha = "acct-alpha-1";
constexpr const char* kBravo = "acct-bravo-2";
// No test writes a cache for this account or configures it, so with a complete listing its IMAP
// rows count as those of a removed account.
constexpr const char* kGone = "acct-gone-99";

// A cache file with the account cache's two tables (either may be left out).
void write_cache(const fs::path& file, const Pairs& messages, const Pairs& synced, bool with_messages = true,
                 bool with_state = true) {
  auto c = db::Connection::open(file);
  // A failed ASSERT returns from this helper only; the calling test carries on and fails again at
  // its own checks.
  ASSERT_TRUE(c) << c.error().message;
  if (with_messages) {
    ASSERT_TRUE(c->exec("CREATE TABLE messages (mailbox TEXT NOT NULL, uid INTEGER NOT NULL, subject TEXT, "
                        "PRIMARY KEY (mailbox, uid))"));
    // The primary key refuses a repeated mailbox and uid, so the pairs a test passes must be
    // distinct.
    for (const auto& [mailbox, uid] : messages) {
      auto st = c->prepare("INSERT INTO messages (mailbox, uid) VALUES (?1, ?2)");
      st->bind(1, mailbox).bind(2, uid);
      ASSERT_TRUE(st->run());
    }
  }
  if (with_state) {
    ASSERT_TRUE(c->exec("CREATE TABLE mailbox_state (mailbox TEXT PRIMARY KEY, uid_validity INTEGER, "
                        "highest_uid INTEGER)"));
    // The number of each pair is the highest uid synchronised. A missing message at or below it is
    // proven gone, one above it is merely unknown.
    for (const auto& [mailbox, highest] : synced) {
      auto st = c->prepare("INSERT INTO mailbox_state (mailbox, uid_validity, highest_uid) VALUES (?1, 1, ?2)");
      st->bind(1, mailbox).bind(2, highest);
      ASSERT_TRUE(st->run());
    }
  }
}

// Builds the folder name of an IMAP row: imap("acct-alpha-1", "INBOX") gives
// "__imap__/acct-alpha-1/INBOX". The account stands here as well as in the row's own account_id,
// so a test can make the two disagree.
std::string imap(const std::string& account, const std::string& mailbox) { return "__imap__/" + account + "/" + mailbox; }

class ReconcileTest : public ::testing::Test {
 protected:
  // The cache folder must exist before a test writes into it, and the store gets its root before
  // the first sign-in. Tests start as "ana".
  void SetUp() override {
    fs::create_directories(caches());
    ASSERT_TRUE(store_.init_root_at(home_.root() / "offline"));
    sign_in("ana");
  }

  fs::path caches() const { return home_.root() / "imap-cache"; }

  // Switches the database behind body(), attachment(), has(), count() and run(), because with_db
  // asks the store for the current user's connection on each call.
  void sign_in(const std::string& user) { ASSERT_TRUE(store_.set_current_user(user)); }

  // Runs `work` on the current user's connection under its lock.
  template <class F>
  void with_db(F&& work) {
    // The connection is declared before the lock so that the lock is released first when the
    // function returns.
    auto conn = store_.open_bodies_db();
    ASSERT_TRUE(conn) << conn.error().message;
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    work(lock->connection());
  }

  void body(const std::string& account, const std::string& folder, const std::string& uid) {
    with_db([&](db::Connection& c) {
      BodyInput in{std::nullopt, "body of " + folder + " " + uid, std::nullopt, std::nullopt};
      auto gz = compress_body(in);
      // One call fills both bodies and bodies_fts, which the tests then look up separately. It
      // takes the plain input for this beside the compressed form.
      ASSERT_TRUE(put_body(c, MessageKey{account, folder, uid}, in, *gz, now_unix_ms()));
    });
  }

  // An attachment with its extracted text; gives the blob key.
  std::string attachment(const std::string& account, const std::string& folder, const std::string& uid,
                         const std::string& bytes) {
    // The blob is written first because the row names it by key. Equal bytes share one blob, which
    // the tests on shared blobs depend on.
    auto key = store_.put_blob(bytes);
    // ASSERT needs a function that returns void, and this one returns the key, so EXPECT is used.
    EXPECT_TRUE(key);
    with_db([&](db::Connection& c) {
      // The last part of the key is fixed, so account, folder and uid alone tell the attachments
      // of these tests apart.
      AttachmentKey k{account, folder, uid, "2"};
      ASSERT_TRUE(put_attachment(c, k, AttachmentRow{"a.txt", "text/plain", 1, *key}, now_unix_ms()));
      // Unlike a body, an attachment has its text indexed by a call of its own. Without it the
      // attachment_text_fts check would fail for rows that should stay.
      ASSERT_TRUE(attachment_text_insert(c, k, "a.txt", "text of " + bytes));
    });
    return *key;
  }

  // Works on any table with these three columns, so one loop can check the plain tables and the
  // index tables alike. The table name becomes part of the SQL because SQLite cannot bind names;
  // the values are bound. The uid is looked up as text, which keeps "8" and "08" apart.
  bool has(const char* table, const std::string& account, const std::string& folder, const std::string& uid) {
    bool found = false;
    with_db([&](db::Connection& c) {
      auto st = c.prepare(std::string("SELECT 1 FROM ") + table + " WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
      ASSERT_TRUE(st);
      st->bind(1, account).bind(2, folder).bind(3, uid);
      auto row = st->step();
      ASSERT_TRUE(row);
      found = *row;
    });
    return found;
  }

  std::int64_t count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    std::int64_t n = -1;
    with_db([&](db::Connection& c) {
      auto v = c.query_int64(sql);
      // The query can fail, and it can also give no value; both must hold before the double
      // dereference.
      ASSERT_TRUE(v && *v);
      n = **v;
    });
    return n;
  }

  bool blob_exists(const std::string& key) { return *store_.blob_exists(key); }

  // Scans and reconciles in one step for the current user. Alpha and bravo are configured by
  // default, so without a cache they are merely not scanned, while kGone counts as removed. Tests
  // that alter the scan call the two functions themselves.
  Result<ReconcileReport> run(const std::vector<std::string>& configured = {kAlpha, kBravo}) {
    return reconcile_imap(store_, scan_imap_caches(caches(), configured));
  }

  // Members are destroyed in reverse order, so the store goes before the home folder it keeps its
  // files in.
  test::TempHome home_;
  OfflineStore store_;
};

// An empty id means the name is refused. What remains before ".db" must have at least ten bytes:
// "accounts" has eight, so accounts.db is never taken for an account's cache.
TEST(CacheFileName, TheAccountFileTest) {
  struct Case {
    const char* name;
    const char* id;
  };
  // The last name has sixteen bytes before its ending, so it is refused for its bytes and not for
  // its length.
  const Case cases[] = {
      {"acct-alpha-1.db", "acct-alpha-1"},
      {"0123456789.db", "0123456789"},  // ten bytes: long enough
      {"012345678.db", ""},              // nine: not an account file
      {"accounts.db", ""},
      {".db", ""},
      {"acct-alpha-1.DB", ""},  // the ending is compared exactly
      {"acct-alpha-1.db-wal", ""},
      {"acct-alpha-1.db-shm", ""},
      {"debug.log", ""},
      {"acct-alpha-1.db.db", "acct-alpha-1.db"},  // one ending comes off, not every one
      {"\xff\xfe-not-utf8-name.db", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_file_account_id(c.name), c.id) << c.name;
}

TEST_F(ReconcileTest, OnlyReadableCachesAreScanned) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a scan can read it.
  const auto touch = [&](const char* name, const std::string& bytes) { std::ofstream(caches() / name) << bytes; };
  touch("accounts.db", "");
  touch("debug.log", "log");
  touch("acct-alpha-1.db-wal", "");
  touch("acct-alpha-1.db-shm", "");
  EXPECT_EQ(scan_imap_caches(caches(), {}).caches.size(), 0u);

  write_cache(caches() / "acct-alpha-1.db", {{"INBOX", 1}}, {{"INBOX", 1}});
  // These names are long enough for account files, so only the missing table can keep the two out.
  write_cache(caches() / "no-messages-tab.db", {}, {}, /*with_messages=*/false);
  write_cache(caches() / "no-state-table.db", {}, {}, true, /*with_state=*/false);
  // Both tables exist but hold no rows, which is a valid cache. The file after it has the same
  // content and fails by its short name alone.
  write_cache(caches() / "empty-cache-1.db", {}, {});
  write_cache(caches() / "short.db", {}, {});
  // The name passes, but the content is no SQLite database.
  touch("garbage-file-1.db", std::string(4096, 'x'));
  // The configured list is empty and caches are still found, so it does not limit which files are
  // read.
  const CacheScan scan = scan_imap_caches(caches(), {});
  std::vector<std::string> ids;
  for (const auto& c : scan.caches) ids.push_back(c.account_id);
  // Directory iteration has no fixed order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"acct-alpha-1", "empty-cache-1"}));
  EXPECT_TRUE(scan.listing_complete);

  // A missing folder gives an incomplete listing rather than an empty complete one; otherwise
  // every unconfigured account would look removed.
  const CacheScan none = scan_imap_caches(caches() / "missing", {kAlpha});
  EXPECT_TRUE(none.caches.empty());
  EXPECT_FALSE(none.listing_complete);
}

TEST_F(ReconcileTest, ACacheThatFailsWhileSteppingIsNotScanned) {
  // Enough rows for several pages, then the table's pages overwritten: the
  // file opens and the query prepares, but reading the rows fails.
  const fs::path file = caches() / "acct-alpha-1.db";
  {
    auto c = db::Connection::open(file);
    // The page size takes effect only before the first table is created. Small pages spread the
    // rows widely, so the damage below hits many of them.
    ASSERT_TRUE(c->exec("PRAGMA page_size = 1024; CREATE TABLE mailbox_state (mailbox TEXT PRIMARY KEY, "
                        "highest_uid INTEGER); INSERT INTO mailbox_state VALUES ('INBOX', 5000); "
                        "CREATE TABLE messages (mailbox TEXT, uid INTEGER, filler TEXT, PRIMARY KEY (mailbox, uid))"));
    // 2000 rows with fifty digits each make over 100000 bytes, so the table fills about a hundred
    // pages or more.
    ASSERT_TRUE(c->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO messages SELECT 'INBOX', i, printf('%050d', i) FROM n"));
  }
  const auto size = fs::file_size(file);
  {
    // Opening with both in and out keeps the existing content; out alone would truncate the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // The junk covers the third quarter of the file: of 200000 bytes, those from 100000 up to
    // 150000. The header and the schema at the start stay intact.
    f.seekp(static_cast<std::streamoff>(size / 2));
    const std::string junk(static_cast<std::size_t>(size / 4), '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_TRUE(scan_imap_caches(caches(), {}).caches.empty());

  // So its account's rows all stay.
  body(kAlpha, imap(kAlpha, "INBOX"), "2");
  write_cache(caches() / "acct-bravo-2.db", {}, {});
  // Alpha is configured, so its unreadable cache is no sign of removal. Bravo's empty cache is
  // there because a run with nothing scanned would stop early and prove nothing about alpha.
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->accounts_scanned, 1);
  EXPECT_TRUE(has("bodies", kAlpha, imap(kAlpha, "INBOX"), "2"));
}

// A row goes on one of two proofs. Either its mailbox was synchronised, the uid is not listed and
// it is not above the bound, or its account is neither configured nor cached while the listing is
// complete. Both need a folder with the exact IMAP prefix; whatever leaves doubt keeps the row.
TEST_F(ReconcileTest, RowsAreDeletedOnlyOnProof) {
  write_cache(caches() / "acct-alpha-1.db", {{"INBOX", 5}, {"INBOX", 7}, {"Sent", 2}}, {{"INBOX", 10}, {"Sent", 2}});
  write_cache(caches() / "acct-bravo-2.db", {}, {{"INBOX", 50}});

  struct Row {
    std::string account;
    std::string folder;
    std::string uid;
    bool stays;
    const char* why;
  };
  const std::vector<Row> rows = {
      {kAlpha, imap(kAlpha, "INBOX"), "7", true, "live"},
      {kAlpha, imap(kAlpha, "INBOX"), "8", false, "gone below the synchronised bound"},
      {kAlpha, imap(kAlpha, "INBOX"), "10", false, "gone at the bound"},
      {kAlpha, imap(kAlpha, "INBOX"), "11", true, "above the bound"},
      {kAlpha, imap(kAlpha, "INBOX"), "007", true, "leading zeros: read as 7, live"},
      {kAlpha, imap(kAlpha, "INBOX"), "08", false, "leading zero: read as 8, gone"},
      {kAlpha, imap(kAlpha, "INBOX"), "99999999999999999999999", true, "a number beyond any bound"},
      {kAlpha, imap(kAlpha, "INBOX"), "+8", true, "not digits only"},
      {kAlpha, imap(kAlpha, "INBOX"), "8a", true, "not digits only"},
      {kAlpha, imap(kAlpha, "INBOX"), "", true, "empty"},
      {kAlpha, imap(kAlpha, "inbox"), "8", true, "other letter case: never synchronised"},
      {kAlpha, imap(kAlpha, "Archive"), "1", true, "mailbox never synchronised"},
      {kAlpha, imap(kAlpha, "Sent"), "1", false, "gone in another mailbox"},
      {kAlpha, imap(kBravo, "INBOX"), "8", true, "folder of another account than the row's"},
      {kBravo, imap(kBravo, "INBOX"), "3", false, "empty cache, synchronised mailbox"},
      {kGone, imap(kGone, "INBOX"), "1", false, "removed account: not configured, no cache file"},
      {"acct-delta-4", imap("acct-delta-4", "INBOX"), "1", false, "removed account"},
      {kAlpha, "INBOX", "8", true, "not an IMAP folder"},
      {kAlpha, "XXimap__/acct-alpha-1/INBOX", "8", true, "not the exact prefix"},
      {kAlpha, "__IMAP__/acct-alpha-1/INBOX", "8", true, "prefix in other letter case"},
      {kGone, "INBOX", "1", true, "not an IMAP folder, even of a removed account"},
  };
  for (const Row& r : rows) {
    body(r.account, r.folder, r.uid);
    // Every row gets bytes of its own, so each deleted attachment frees exactly one blob and the
    // three totals in the report agree.
    attachment(r.account, r.folder, r.uid, "bytes of " + r.folder + "/" + r.uid);
  }
  // A configured account whose cache does not exist yet keeps its rows.
  body("acct-echo-5", imap("acct-echo-5", "INBOX"), "1");

  // Echo is configured without a cache and stays; delta has neither and goes.
  auto report = run({kAlpha, kBravo, "acct-echo-5"});
  ASSERT_TRUE(report) << report.error().message;
  // Seven of the rows above are marked to go, and the same figure is expected for bodies,
  // attachments and blobs.
  std::int64_t gone = 0;
  for (const Row& r : rows) {
    gone += r.stays ? 0 : 1;
    for (const char* table : {"bodies", "bodies_fts", "mail_attachments", "attachment_text_fts"}) {
      EXPECT_EQ(has(table, r.account, r.folder, r.uid), r.stays) << table << ": " << r.folder << " " << r.uid
                                                                  << " (" << r.why << ")";
    }
  }
  EXPECT_TRUE(has("bodies", "acct-echo-5", imap("acct-echo-5", "INBOX"), "1"));
  EXPECT_EQ(encode_reconcile_report(*report),
            "{\"accounts_scanned\":2,\"bodies_deleted\":" + std::to_string(gone) +
                ",\"attachments_deleted\":" + std::to_string(gone) + ",\"blobs_deleted\":" + std::to_string(gone) + "}");
  // The key tables stay in step with their index tables.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts_keys"), count("SELECT COUNT(*) FROM bodies_fts"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts_keys"), count("SELECT COUNT(*) FROM attachment_text_fts"));
}

TEST_F(ReconcileTest, AnIncompleteListingProvesNoAccountRemoved) {
  body(kGone, imap(kGone, "INBOX"), "1");
  write_cache(caches() / "acct-alpha-1.db", {}, {});
  CacheScan scan = scan_imap_caches(caches(), {kAlpha});
  // Only this flag differs from the case in which the row of a removed account is deleted, so it
  // alone keeps the row here.
  scan.listing_complete = false;
  auto report = reconcile_imap(store_, scan);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->bodies_deleted, 0);
  EXPECT_TRUE(has("bodies", kGone, imap(kGone, "INBOX"), "1"));
}

TEST_F(ReconcileTest, NothingScannedTouchesNothing) {
  body(kGone, imap(kGone, "INBOX"), "1");
  // No cache folder at all, and a folder with only the account store.
  for (const fs::path& dir : {caches() / "absent", caches()}) {
    // For the existing folder the listing is complete and kGone is not configured, yet its row
    // stays because no cache was read.
    auto report = reconcile_imap(store_, scan_imap_caches(dir, {}));
    ASSERT_TRUE(report);
    EXPECT_EQ(encode_reconcile_report(*report),
              R"({"accounts_scanned":0,"bodies_deleted":0,"attachments_deleted":0,"blobs_deleted":0})");
  }
  EXPECT_TRUE(has("bodies", kGone, imap(kGone, "INBOX"), "1"));
  // Without a current user too: the database is not even opened.
  store_.clear_current_user();
  EXPECT_TRUE(reconcile_imap(store_, scan_imap_caches(caches(), {})));
  // One readable cache is enough to make the database necessary, and the missing user then becomes
  // an error.
  write_cache(caches() / "acct-alpha-1.db", {}, {});
  auto no_user = run();
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error().message, std::string(kNoCurrentUserText));
}

TEST_F(ReconcileTest, AFailedDeletionLeavesEveryTableAsItWas) {
  write_cache(caches() / "acct-alpha-1.db", {}, {{"INBOX", 10}});
  body(kAlpha, imap(kAlpha, "INBOX"), "3");
  const std::string blob = attachment(kAlpha, imap(kAlpha, "INBOX"), "3", "doomed");
  // The last step of the deletions fails.
  with_db([](db::Connection& c) {
    // RAISE(ABORT) undoes only the failing statement. The deletions made before it come back only
    // if all of them run in one transaction that is rolled back.
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE DELETE ON attachment_text_fts_keys BEGIN "
                       "SELECT RAISE(ABORT, 'refused by the test'); END"));
  });
  auto report = run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "refused by the test");
  for (const char* table : {"bodies", "bodies_fts", "mail_attachments", "attachment_text_fts"}) {
    EXPECT_TRUE(has(table, kAlpha, imap(kAlpha, "INBOX"), "3")) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts_keys"), 1);
  // The attachment row still names the blob, so no blob may be removed until the deletions have
  // succeeded.
  EXPECT_TRUE(blob_exists(blob));
}

// Five attachments are proven gone, and each shows a different fate for its blob: unused, named by
// another row, by a file, by another user, or missing beforehand.
TEST_F(ReconcileTest, BlobsStayWhileAnyRowOfAnyUserNamesThem) {
  write_cache(caches() / "acct-alpha-1.db", {}, {{"INBOX", 100}});
  const std::string only_here = attachment(kAlpha, imap(kAlpha, "INBOX"), "1", "only here");
  const std::string twice_here = attachment(kAlpha, imap(kAlpha, "INBOX"), "2", "twice here");
  // The plain folder is no IMAP folder, so this row survives and goes on naming the shared blob.
  attachment(kAlpha, "INBOX", "2", "twice here");
  const std::string as_file = attachment(kAlpha, imap(kAlpha, "INBOX"), "3", "also a file");
  with_db([&](db::Connection& c) { ASSERT_TRUE(put_file(c, "/f.txt", FileRow{1, std::nullopt, as_file}, 1)); });
  const std::string other_user = attachment(kAlpha, imap(kAlpha, "INBOX"), "4", "bob has it too");
  const std::string already_gone = attachment(kAlpha, imap(kAlpha, "INBOX"), "5", "removed by hand");
  // Removes the file while its row remains, as if the blob had been lost earlier.
  ASSERT_TRUE(store_.delete_blob(already_gone));

  sign_in("bob");
  attachment("bob-account-1", "INBOX", "1", "bob has it too");
  sign_in("carl");  // a user folder with a database that names nothing of these
  // The run works on the current user, and the doomed rows are ana's.
  sign_in("ana");

  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->attachments_deleted, 5);
  EXPECT_EQ(report->blobs_deleted, 1);  // a blob already missing is not counted
  EXPECT_FALSE(blob_exists(only_here));
  EXPECT_TRUE(blob_exists(twice_here));
  EXPECT_TRUE(blob_exists(as_file));
  EXPECT_TRUE(blob_exists(other_user));
}

TEST_F(ReconcileTest, AnotherUsersUnreadableDatabaseKeepsEveryCandidate) {
  write_cache(caches() / "acct-alpha-1.db", {}, {{"INBOX", 100}});
  const std::string blob = attachment(kAlpha, imap(kAlpha, "INBOX"), "1", "candidate");
  fs::create_directories(home_.root() / "offline" / "users" / "dave");
  // These bytes are no database, so what dave's rows name cannot be known, and every candidate has
  // to stay. Ana's rows are still deleted.
  std::ofstream(home_.root() / "offline" / "users" / "dave" / "bodies.db") << std::string(8192, '\x01');
  // A user folder without a database names nothing and blocks nothing.
  fs::create_directories(home_.root() / "offline" / "users" / "erin");

  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->attachments_deleted, 1);
  EXPECT_EQ(report->blobs_deleted, 0);
  EXPECT_TRUE(blob_exists(blob));

  fs::remove(home_.root() / "offline" / "users" / "dave" / "bodies.db");
  // The first run already deleted the row with uid 1, so nothing would make the blob a candidate
  // again. A second gone row with the same bytes does.
  attachment(kAlpha, imap(kAlpha, "INBOX"), "2", "candidate");
  report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->blobs_deleted, 1);
  EXPECT_FALSE(blob_exists(blob));
}

// Fixes the order of a race. The put holds the shared blob lock and is stopped at the bodies lock,
// the reconciliation queues for the exclusive blob lock, and only then may the put finish. Without
// the blob lock, the clean-up could remove the blob before its new row names it.
TEST_F(ReconcileTest, APutBetweenItsBlobAndItsRowKeepsItsBlob) {
  // A gone attachment names the blob that a live one is being stored with.
  write_cache(caches() / "acct-alpha-1.db", {{"INBOX", 6}}, {{"INBOX", 10}});
  const std::string blob = attachment(kAlpha, imap(kAlpha, "INBOX"), "5", "the same bytes");
  auto conn = store_.open_bodies_db();
  ASSERT_TRUE(conn);
  BlobGcLock& gc = blob_gc_lock();

  // The put writes its blob, then waits for the bodies lock, held here.
  std::optional<SharedConnection::Lock> held;
  {
    auto l = conn->lock();
    ASSERT_TRUE(l);
    // Moved into an optional that outlives the block, so the lock can be released by hand at the
    // chosen moment.
    held.emplace(std::move(*l));
  }
  std::thread put([&] {
    // The guard spans both the blob write and the row insert; released between the two, it would
    // leave the blob with no row to protect it.
    BlobGcLock::SharedGuard guard(gc);
    auto key = store_.put_blob("the same bytes");
    ASSERT_TRUE(key);
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(put_attachment(lock->connection(), AttachmentKey{kAlpha, imap(kAlpha, "INBOX"), "6", "2"},
                               AttachmentRow{"a.txt", "text/plain", 1, *key}, now_unix_ms()));
  });
  const auto wait_for = [](auto&& ready) { return test::wait_until(ready, std::chrono::seconds(30)); };
  ASSERT_TRUE(wait_for([&] { return gc.shared_holders() == 1; }));

  // The clean-up reaches the lock and waits for the put.
  std::optional<Result<ReconcileReport>> report;
  std::thread reconcile([&] { report = run(); });
  // The waiter must appear while this thread still holds the bodies lock, so the reconciliation
  // has to ask for the blob lock first. In the reverse order this wait would time out.
  ASSERT_TRUE(wait_for([&] { return gc.exclusive_waiters() == 1; }));
  // Now the put inserts uid 6 and drops its shared hold, which lets the reconciliation in.
  held.reset();
  put.join();
  reconcile.join();

  // The other thread writes the report, so it is read only after the join.
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->attachments_deleted, 1);
  // Uid 5 is gone, but uid 6 now names the same blob.
  EXPECT_EQ((*report)->blobs_deleted, 0);
  EXPECT_TRUE(blob_exists(blob));
  EXPECT_TRUE(has("mail_attachments", kAlpha, imap(kAlpha, "INBOX"), "6"));
}

}  // namespace
}  // namespace velto::offline
