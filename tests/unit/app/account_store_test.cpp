// The account store against a real SQLite file in a throwaway folder, with an
// in-memory credential store standing in for the Secret Service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sqlite3.h>

#include "app/account_store.hpp"
#include "records/account_json.hpp"
#include "support/sample_account.hpp"
#include "support/temp_home.hpp"

namespace velto::app {
namespace {

using platform::CredentialSpace;
using platform::MemoryCredentialStore;
using records::AccountConfig;
using test::sample_account;

// Each test gets its own home folder, database and credential store, so no case depends on
// another. Members are destroyed in reverse order: conn_ goes before home_, so the database is
// closed before the folder object that holds its file ends.
class AccountStoreTest : public ::testing::Test {
 protected:
  // conn_ is an optional because the connection can only be opened here. conn() dereferences it
  // without a check, so it is valid only after this succeeds; a failed ASSERT here makes gtest
  // skip the test body.
  void SetUp() override {
    auto conn = open_accounts_db_in(folder());
    ASSERT_TRUE(conn) << conn.error().message;
    conn_.emplace(std::move(*conn));
  }
  std::filesystem::path folder() const { return home_.root() / "imap-cache"; }
  db::Connection& conn() { return *conn_; }

  // Reads the raw column text past the account store, so a test sees what the row itself holds
  // before any secret is merged in. A failed step and a missing row both give nullopt.
  std::optional<std::string> stored_json(std::string_view id) {
    auto stmt = conn().prepare("SELECT config_json FROM accounts WHERE id = ?1");
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_text(0);
  }
  // Writes the text exactly as given, secrets included, which is how tests set up broken rows and
  // rows with inline secrets. The ASSERT returns from this helper only, not from the calling test.
  void put_row(std::string_view id, std::string_view json) {
    auto stmt = conn().prepare("INSERT OR REPLACE INTO accounts (id, config_json) VALUES (?1, ?2)");
    stmt->bind(1, id).bind(2, json);
    ASSERT_TRUE(stmt->run());
  }
  // A result without a value becomes -1, which no real count can equal.
  std::int64_t row_count() { return conn().query_int64("SELECT count(*) FROM accounts")->value_or(-1); }

  test::TempHome home_;
  std::optional<db::Connection> conn_;
  MemoryCredentialStore secrets_;
};

// SetUp has already opened the database in a folder that did not exist, so the body only has to
// look at the result.
TEST_F(AccountStoreTest, FirstOpenCreatesFolderFileAndEmptyTable) {
  EXPECT_TRUE(std::filesystem::exists(folder() / "accounts.db"));
  EXPECT_TRUE(load_account_configs(conn(), secrets_).empty());
}

// The sample already carries the password "hunter2", so with the four fields set here all five
// secrets make the round trip. Whole-record equality proves the load puts them back; the peeks pin
// the "id/field" entry names, which must stay stable for stored entries to be found again.
TEST_F(AccountStoreTest, SavedRecordLoadsBackEqualWithSecretsFromTheCredentialStore) {
  AccountConfig c = sample_account("a1");
  c.oauth2_token = "tok";
  c.oauth2_refresh_token = "ref";
  c.oauth2_client_secret = "cs";
  c.smime_p12_password = "p12";
  c.oauth2_token_expires_at = 1700000000;
  ASSERT_TRUE(save_account_config(conn(), c, secrets_));

  auto loaded = load_account_configs(conn(), secrets_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], c);
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "a1/password"), "hunter2");
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "a1/oauth2_token"), "tok");
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "a1/oauth2_refresh_token"), "ref");
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "a1/oauth2_client_secret"), "cs");
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "a1/smime_p12_password"), "p12");
  // Nothing is kept in the front-end's key space.
  EXPECT_EQ(secrets_.peek(CredentialSpace::frontend, "a1/password"), std::nullopt);
}

// The search of the raw text catches a secret left anywhere in the JSON, not just in its own
// field.
TEST_F(AccountStoreTest, StoredTextHasTheSecretsBlanked) {
  AccountConfig c = sample_account("a1");
  c.oauth2_token = "secret-token-value";
  c.smime_p12_password = "secret-key-password";
  ASSERT_TRUE(save_account_config(conn(), c, secrets_));
  auto json = stored_json("a1");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("hunter2"), std::string::npos);
  EXPECT_EQ(json->find("secret-token-value"), std::string::npos);
  EXPECT_EQ(json->find("secret-key-password"), std::string::npos);
  // Parsing the row alone, without the credential store, shows the blanked form: the password is a
  // plain string and becomes empty, the optional secrets become absent, and ordinary settings such
  // as the host stay.
  auto row = records::parse_account_config(*json);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->password, "");
  EXPECT_EQ(row->oauth2_token, std::nullopt);
  EXPECT_EQ(row->smime_p12_password, std::nullopt);
  EXPECT_EQ(row->imap_host, "imap.example.org");
}

// The row count is checked as well as the name, because a load by id alone would not show a
// leftover duplicate.
TEST_F(AccountStoreTest, SavingAnIdTwiceKeepsOneRowWithTheSecondRecord) {
  ASSERT_TRUE(save_account_config(conn(), sample_account("a1", "First"), secrets_));
  ASSERT_TRUE(save_account_config(conn(), sample_account("a1", "Second"), secrets_));
  EXPECT_EQ(row_count(), 1);
  auto loaded = load_account_config(conn(), "a1", secrets_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "Second");
}

// A save makes the credential entries match the record, rather than only adding to them. The first
// save leaves two entries (password and token); after both are emptied the second must leave none,
// or the next load would bring back a secret the user had cleared.
TEST_F(AccountStoreTest, EmptySecretsSaveNoEntriesAndRemoveOldOnes) {
  AccountConfig c = sample_account("a1");
  c.oauth2_token = "tok";
  ASSERT_TRUE(save_account_config(conn(), c, secrets_));
  ASSERT_EQ(secrets_.size(), 2u);
  c.password.clear();
  c.oauth2_token = std::string();  // present but empty counts as no secret
  ASSERT_TRUE(save_account_config(conn(), c, secrets_));
  EXPECT_EQ(secrets_.size(), 0u);
  auto loaded = load_account_config(conn(), "a1", secrets_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->password, "");
  EXPECT_EQ(loaded->oauth2_token, std::nullopt);
}

// Three rows fail in different ways: broken JSON, a missing required field, and a value of the
// wrong SQLite type. One bad row must not cost the user the other accounts, so a1 and a2 still
// load, in the order they were inserted.
TEST_F(AccountStoreTest, UnreadableRowsAreSkippedAndTheOthersLoadInRowOrder) {
  ASSERT_TRUE(save_account_config(conn(), sample_account("a1", "One"), secrets_));
  put_row("bad1", "{not json");
  std::string no_type = records::write_account_config_json(sample_account("bad2"));
  // The removed piece, with its quotes, colon and trailing comma, is 26 characters, so the rest
  // stays valid JSON. If the writer's format changes and find gives npos, replace throws instead
  // of letting the test pass on an intact record.
  no_type.replace(no_type.find("\"account_type\":\"standard\","), 26, "");
  put_row("bad2", no_type);
  {
    // put_row binds text, so this row needs its own statement. The bytes are a valid record; only
    // their storage as a BLOB makes the row unreadable.
    auto stmt = conn().prepare("INSERT INTO accounts (id, config_json) VALUES ('blob', ?1)");
    stmt->bind_blob(1, records::write_account_config_json(sample_account("blob")));
    ASSERT_TRUE(stmt->run());
  }
  ASSERT_TRUE(save_account_config(conn(), sample_account("a2", "Two"), secrets_));

  auto loaded = load_account_configs(conn(), secrets_);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].id, "a1");
  EXPECT_EQ(loaded[1].id, "a2");
  EXPECT_EQ(row_count(), 5);  // skipped rows stay in the table
  // The single-record load gives the same nullopt for an unreadable row as for an id that has no
  // row.
  EXPECT_EQ(load_account_config(conn(), "bad1", secrets_), std::nullopt);
  EXPECT_EQ(load_account_config(conn(), "blob", secrets_), std::nullopt);
  EXPECT_EQ(load_account_config(conn(), "nobody", secrets_), std::nullopt);
}

// A row that still holds its secrets in the JSON is migrated by the load itself: the caller gets
// the values, the credential store receives them, and the row is rewritten without them.
TEST_F(AccountStoreTest, InlineSecretsLoadAndMoveIntoTheCredentialStore) {
  AccountConfig c = sample_account("legacy");
  c.oauth2_token = "inline-token";
  put_row("legacy", records::write_account_config_json(c));

  auto loaded = load_account_configs(conn(), secrets_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "hunter2");
  EXPECT_EQ(loaded[0].oauth2_token, "inline-token");
  // Moved: the row is blanked and the store holds both.
  auto json = stored_json("legacy");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("hunter2"), std::string::npos);
  EXPECT_EQ(json->find("inline-token"), std::string::npos);
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "legacy/password"), "hunter2");
  // The row is blank by now, so this second load can equal the original only if the moved entries
  // are read back.
  EXPECT_EQ(load_account_config(conn(), "legacy", secrets_), c);
}

// The row's key is "outer" but the record inside says "inner". Moving the secrets by saving the
// record under its own id would add a row "inner" and leave "outer" as it was, giving the account
// twice. So the load hands out the inline password and changes neither the row nor the credential
// store.
TEST_F(AccountStoreTest, InlineSecretsOfARowKeptUnderAnotherKeyAreNotMovedIntoASecondRow) {
  const std::string text = records::write_account_config_json(sample_account("inner"));
  put_row("outer", text);
  auto loaded = load_account_configs(conn(), secrets_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "hunter2");
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(stored_json("outer"), text);
  EXPECT_EQ(secrets_.size(), 0u);
}

// Blanking the row before the credential store has accepted the secrets would destroy the only
// copy. The text is therefore compared whole, not just searched for the password.
TEST_F(AccountStoreTest, InlineSecretsStayInTheRowWhileTheCredentialStoreFails) {
  AccountConfig c = sample_account("legacy");
  const std::string text = records::write_account_config_json(c);
  put_row("legacy", text);
  secrets_.set_failure("Couldn't access platform secure storage: no service");

  auto loaded = load_account_configs(conn(), secrets_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "hunter2");  // the row's value stands
  EXPECT_EQ(stored_json("legacy"), text);    // nothing moved, nothing lost
}

// Fails every call and counts them.
class UnreachableStore final : public platform::CredentialStore {
 public:
  // The three overrides return different Result types, but one std::unexpected<Error> converts to
  // each of them, so they can share failure() and its counter.
  Result<void> write(CredentialSpace, std::string_view, std::string_view) override { return failure(); }
  Result<std::optional<std::string>> read(CredentialSpace, std::string_view) override { return failure(); }
  Result<bool> erase(CredentialSpace, std::string_view) override { return failure(); }
  int calls = 0;

 private:
  std::unexpected<Error> failure() {
    ++calls;
    return fail("Couldn't access platform secure storage: no answer within 120 s");
  }
};

// After the first failure the load gives up on the credential store for all remaining rows. If
// every call waited the 120 s named in the error text, three accounts with five secrets each could
// take 15 x 120 s, or half an hour, at start-up.
TEST_F(AccountStoreTest, AFailingCredentialStoreIsAskedOncePerLoad) {
  for (const char* id : {"a1", "a2", "a3"}) put_row(id, records::write_account_config_json(sample_account(id)));
  UnreachableStore store;
  auto loaded = load_account_configs(conn(), store);
  ASSERT_EQ(loaded.size(), 3u);
  // The last row was loaded after the store had been given up on, and its inline password still
  // comes through.
  EXPECT_EQ(loaded[2].password, "hunter2");
  EXPECT_EQ(store.calls, 1);
}

// The two sources disagree on purpose: the row says "hunter2", the entry "from-store". The entry
// takes precedence, so an old value left in a row cannot override it.
TEST_F(AccountStoreTest, CredentialEntryWinsOverAnInlineValue) {
  AccountConfig c = sample_account("a1");
  put_row("a1", records::write_account_config_json(c));
  ASSERT_TRUE(secrets_.write(CredentialSpace::account, "a1/password", "from-store"));
  auto loaded = load_account_config(conn(), "a1", secrets_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->password, "from-store");
}

// A missing secret is not a load error. The record still loads, so the account stays usable for
// entering the password again.
TEST_F(AccountStoreTest, BlankedRowWithoutEntriesGivesEmptyPasswordAndAbsentTokens) {
  AccountConfig c = sample_account("a1");
  c.password.clear();
  put_row("a1", records::write_account_config_json(c));
  auto loaded = load_account_config(conn(), "a1", secrets_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->password, "");
  EXPECT_EQ(loaded->oauth2_token, std::nullopt);
}

// The new name would show in the JSON, so unchanged text proves the row was not rewritten. A row
// saved with blanked secrets that were kept nowhere would lose them. The error is a fixed prefix
// followed by the credential store's own text.
TEST_F(AccountStoreTest, SaveFailsWithoutTouchingTheRowWhenSecretsCannotBeKept) {
  ASSERT_TRUE(save_account_config(conn(), sample_account("a1", "Old"), secrets_));
  const auto before = stored_json("a1");
  secrets_.set_failure("Couldn't access platform secure storage: no service");
  auto saved = save_account_config(conn(), sample_account("a1", "New"), secrets_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "cannot keep the account's secrets: Couldn't access platform secure storage: no service");
  EXPECT_EQ(stored_json("a1"), before);
}

// Dropping the table makes the SQL write fail while the credential store still works.
TEST_F(AccountStoreTest, SaveReportsAFailedWrite) {
  ASSERT_TRUE(conn().exec("DROP TABLE accounts"));
  auto saved = save_account_config(conn(), sample_account("a1"), secrets_);
  ASSERT_FALSE(saved);
  // rfind with position 0 tests only the start of the string. The rest of the message is the
  // database's own wording and is not pinned.
  EXPECT_EQ(saved.error().message.rfind("cannot save the account: ", 0), 0u) << saved.error().message;
}

// Five entries for a1 and the password of a2 make six; after the delete only the one of a2 may
// remain.
TEST_F(AccountStoreTest, DeleteRemovesRowAndAllFiveEntries) {
  AccountConfig c = sample_account("a1");
  c.oauth2_token = "t";
  c.oauth2_refresh_token = "r";
  c.oauth2_client_secret = "s";
  c.smime_p12_password = "p";
  ASSERT_TRUE(save_account_config(conn(), c, secrets_));
  ASSERT_TRUE(save_account_config(conn(), sample_account("a2"), secrets_));
  ASSERT_EQ(secrets_.size(), 6u);
  EXPECT_TRUE(delete_account_config(conn(), "a1", secrets_));
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(secrets_.size(), 1u);
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "a2/password"), "hunter2");
}

// A delete that dropped the row first and then failed on the secrets would leave entries that no
// account refers to. Keeping the row lets the delete be tried again.
TEST_F(AccountStoreTest, DeleteKeepsTheRowWhenTheSecretsCannotBeErased) {
  ASSERT_TRUE(save_account_config(conn(), sample_account("a1"), secrets_));
  secrets_.set_failure("Couldn't access platform secure storage: no service");
  auto deleted = delete_account_config(conn(), "a1", secrets_);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message,
            "cannot remove the account's secrets: Couldn't access platform secure storage: no service");
  // Still there, so the account comes back at the next start with its secrets.
  EXPECT_EQ(row_count(), 1);
  secrets_.set_failure(std::nullopt);
  EXPECT_EQ(secrets_.peek(CredentialSpace::account, "a1/password"), "hunter2");
}

TEST_F(AccountStoreTest, DeletingAnUnknownIdReportsNothing) {
  EXPECT_TRUE(delete_account_config(conn(), "nobody", secrets_));
  // Nothing is stored by that id, so the credential store is not asked: one
  // that cannot be reached does not turn an unknown account into an error.
  secrets_.set_failure("Couldn't access platform secure storage: no service");
  EXPECT_TRUE(delete_account_config(conn(), "nobody", secrets_));
}

// The two optional arguments treat nullopt differently: for the refresh token it means "keep the
// stored one", for the expiry it means "none known". So the expiry goes from 10 to 20 and then to
// absent, while "refresh" survives the first call and is replaced by the second.
TEST_F(AccountStoreTest, TokenResaveUpdatesTokensAndKeepsTheRefreshTokenWhenNoneIsGiven) {
  AccountConfig c = sample_account("a1");
  c.oauth2_token = "old";
  c.oauth2_refresh_token = "refresh";
  c.oauth2_token_expires_at = 10;
  ASSERT_TRUE(save_account_config(conn(), c, secrets_));

  ASSERT_TRUE(resave_oauth_tokens(conn(), "a1", "new", std::nullopt, 20, secrets_));
  auto loaded = load_account_config(conn(), "a1", secrets_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->oauth2_token, "new");
  EXPECT_EQ(loaded->oauth2_refresh_token, "refresh");
  EXPECT_EQ(loaded->oauth2_token_expires_at, 20u);
  EXPECT_EQ(loaded->password, "hunter2");

  ASSERT_TRUE(resave_oauth_tokens(conn(), "a1", "newer", std::string("refresh2"), std::nullopt, secrets_));
  loaded = load_account_config(conn(), "a1", secrets_);
  EXPECT_EQ(loaded->oauth2_token, "newer");
  EXPECT_EQ(loaded->oauth2_refresh_token, "refresh2");
  EXPECT_EQ(loaded->oauth2_token_expires_at, std::nullopt);
}

// Success is reported, yet no row and no entry may appear: a token stored for an id without a row
// would belong to no account.
TEST_F(AccountStoreTest, TokenResaveForAnUnknownIdChangesNothing) {
  EXPECT_TRUE(resave_oauth_tokens(conn(), "nobody", "t", std::nullopt, 5, secrets_));
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(secrets_.size(), 0u);
}

// The front end's credential entries are refused above 1,280 UTF-16 units; an account token of
// 20,000 characters must still come back whole.
TEST_F(AccountStoreTest, LongTokensAreKept) {
  AccountConfig c = sample_account("a1");
  c.oauth2_token = std::string(20000, 'x');
  ASSERT_TRUE(save_account_config(conn(), c, secrets_));
  EXPECT_EQ(load_account_config(conn(), "a1", secrets_), c);
}

// The id is checked before anything is stored, so neither a row nor a credential entry is left
// behind.
TEST_F(AccountStoreTest, SaveRefusesIdsThatAreNotPlainFileNames) {
  auto saved = save_account_config(conn(), sample_account("../evil"), secrets_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "invalid account id");
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(secrets_.size(), 0u);
}

struct IdCase {
  const char* id;
  bool plain;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of IdCase.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << c.id << "\" -> " << (c.plain ? "plain" : "refused"); }

class PlainAccountIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(PlainAccountIdTest, Classifies) { EXPECT_EQ(is_plain_account_id(GetParam().id), GetParam().plain); }

// The cases sit at the edges of the rule: a dot is accepted inside an id but not at its start, and
// the bare word "accounts" is refused while "accounts.x" passes. Separators, spaces, control
// characters, non-ASCII bytes and the empty id are refused.
INSTANTIATE_TEST_SUITE_P(
    Ids, PlainAccountIdTest,
    ::testing::Values(IdCase{"0b1c6f2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e", true}, IdCase{"Work_2.mail", true},
                      IdCase{"a", true}, IdCase{"accounts.x", true}, IdCase{"", false}, IdCase{".hidden", false},
                      IdCase{"..", false}, IdCase{"a/b", false}, IdCase{"a\\b", false}, IdCase{"a b", false},
                      IdCase{"accounts", false}, IdCase{"caf\xc3\xa9", false}, IdCase{"x\ny", false}));

TEST(PlainAccountIdLength, AtMost128Bytes) {
  EXPECT_TRUE(is_plain_account_id(std::string(128, 'a')));
  EXPECT_FALSE(is_plain_account_id(std::string(129, 'a')));
}

// The parts are joined with "/", which a plain id cannot contain, so two accounts cannot end up
// with the same entry name.
TEST(AccountSecretUser, KeepsAccountsAndFieldsApart) {
  EXPECT_EQ(account_secret_user("a1", "password"), "a1/password");
  EXPECT_NE(account_secret_user("a1", "oauth2_token"), account_secret_user("a1", "oauth2_refresh_token"));
}

// A regular file stands where a parent folder is needed, so creating the folder below it must
// fail.
TEST(OpenAccountsDb, FailsWhenTheFolderCannotBeCreated) {
  test::TempHome home;
  std::filesystem::create_directories(home.root());
  std::ofstream(home.root() / "file") << "x";
  auto conn = open_accounts_db_in(home.root() / "file" / "imap-cache");
  EXPECT_FALSE(conn);
}

// apply() has to come first, because open_accounts_db() takes no folder and finds the data home
// itself.
TEST(OpenAccountsDb, LivesInTheImapCacheFolderOfTheDataHome) {
  test::TempHome home;
  home.apply();
  auto conn = open_accounts_db();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(std::filesystem::exists(home.data() / "velto" / "imap-cache" / "accounts.db"));
}

}  // namespace
}  // namespace velto::app
