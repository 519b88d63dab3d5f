// Restoring the stored accounts at start-up: the accounts registered and the
// "BRIDGE" lines of the application log. Each case runs in a fresh home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/account_store.hpp"
#include "app/app_log.hpp"
#include "app/startup.hpp"
#include "records/account_json.hpp"
#include "support/sample_account.hpp"
#include "support/temp_home.hpp"

namespace velto::app {
namespace {

using test::sample_account;

// The whole process shares one application log (opened at its first line),
// so the home is set once for the suite and each case reads only the lines
// written after its start.
class RestoreAccountsTest : public ::testing::Test {
 protected:
  // The order matters: the first log line opens the file for the whole process, so the home must
  // be applied before it is written.
  static void SetUpTestSuite() {
    home_ = new test::TempHome();
    home_->apply();
    write_app_log("SYSTEM", "test run starting");
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  // The credential store is installed as the process default because restore_accounts() takes no
  // arguments. Removing the data folder drops the previous case's database, and the log position
  // is taken last so that only lines of this case count.
  void SetUp() override {
    secrets_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_default_credential_store(secrets_);
    std::filesystem::remove_all(home_->data() / "velto");
    log_start_ = log_size();
  }
  void TearDown() override { platform::set_default_credential_store(nullptr); }

  // A log that cannot be measured counts as empty, so reading then starts at its beginning.
  static std::uintmax_t log_size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(app_log_path(), ec);
    return ec ? 0 : n;
  }
  // Messages (the text after "] [BRIDGE] ") written since the case began.
  std::vector<std::string> bridge_lines() const {
    std::ifstream in(app_log_path());
    in.seekg(static_cast<std::streamoff>(log_start_));
    std::vector<std::string> out;
    std::string line;
    const std::string tag = "] [BRIDGE] ";
    while (std::getline(in, line)) {
      // For "[09:05:07.042] [BRIDGE] Loaded 2 saved accounts" the tag is found at 13 and is 11
      // long, so the message starts at 24. Lines with other tags are dropped, and leading spaces
      // of a message are kept.
      if (auto at = line.find(tag); at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    return out;
  }
  // Inserts the text directly, so broken JSON and row keys that differ from the record's id are
  // possible. The connection closes on return, before the case calls restore_accounts().
  void store_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    auto conn = open_accounts_db();
    ASSERT_TRUE(conn);
    for (const auto& [id, json] : rows) {
      auto stmt = conn->prepare("INSERT INTO accounts (id, config_json) VALUES (?1, ?2)");
      stmt->bind(1, id).bind(2, json);
      ASSERT_TRUE(stmt->run());
    }
  }

  // Static because the suite-level set-up, which has no fixture object, creates it.
  static test::TempHome* home_;
  std::shared_ptr<platform::MemoryCredentialStore> secrets_;
  std::uintmax_t log_start_ = 0;
};

test::TempHome* RestoreAccountsTest::home_ = nullptr;

// SetUp has removed the data folder, so there is no database file at all here, unlike in the next
// case.
TEST_F(RestoreAccountsTest, NoStoreGivesAnEmptyMapAndNoLines) {
  AccountMap map = restore_accounts();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(bridge_lines().empty());
}

TEST_F(RestoreAccountsTest, EmptyStoreLogsNothing) {
  // The returned connection is a temporary that closes at the end of this statement, leaving a
  // database with an empty table.
  ASSERT_TRUE(open_accounts_db());
  EXPECT_TRUE(restore_accounts().empty());
  EXPECT_TRUE(bridge_lines().empty());
}

// The second row's JSON breaks off after "id". The logged count is of the accounts that loaded, 2,
// not of the 3 rows stored.
TEST_F(RestoreAccountsTest, BrokenRowIsSkippedAndNotCounted) {
  store_rows({{"a1", records::write_account_config_json(sample_account("a1", "One", "one@example.org"))},
              {"bad", "{\"id\":"},
              {"a2", records::write_account_config_json(sample_account("a2", "Two", "two@example.org"))}});
  AccountMap map = restore_accounts();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(bridge_lines(), (std::vector<std::string>{"Loaded 2 saved accounts", "  Restoring: One (one@example.org)",
                                                      "  Restoring: Two (two@example.org)"}));
}

// The line is built as name, space, email in parentheses, so two empty values leave two spaces
// before "()".
TEST_F(RestoreAccountsTest, EmptyNameAndEmailAreLoggedAsEmpty) {
  store_rows({{"a1", records::write_account_config_json(sample_account("a1", "", ""))}});
  restore_accounts();
  EXPECT_EQ(bridge_lines(), (std::vector<std::string>{"Loaded 1 saved accounts", "  Restoring:  ()"}));
}

TEST_F(RestoreAccountsTest, TwoRowsWithOneIdAreBothLoggedAndTheLaterWins) {
  // The map is keyed by the id inside the JSON text, not the row's key.
  store_rows({{"row1", records::write_account_config_json(sample_account("same", "First", "f@x"))},
              {"row2", records::write_account_config_json(sample_account("same", "Second", "s@x"))}});
  AccountMap map = restore_accounts();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("same").config.name, "Second");
  // The count and the lines follow the loaded records, so they say 2 although the map ends with
  // one account.
  EXPECT_EQ(bridge_lines(), (std::vector<std::string>{"Loaded 2 saved accounts", "  Restoring: First (f@x)",
                                                      "  Restoring: Second (s@x)"}));
}

TEST_F(RestoreAccountsTest, SecretsComeBackFromTheCredentialStore) {
  {
    auto conn = open_accounts_db();
    ASSERT_TRUE(conn);
    auto c = sample_account("a1");
    c.oauth2_token = "tok";
    // Called without a credential store, the save uses the default one that SetUp installed, the
    // same one restore_accounts() reads.
    ASSERT_TRUE(save_account_config(*conn, c));
  }
  AccountMap map = restore_accounts();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("a1").config.password, "hunter2");
  EXPECT_EQ(map.at("a1").config.oauth2_token, "tok");
}

}  // namespace
}  // namespace velto::app
