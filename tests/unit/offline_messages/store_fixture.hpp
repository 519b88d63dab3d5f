// A bodies database with the store's own schema, in a temporary folder, for
// the tests of the message store's functions.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "offline/bodies_schema.hpp"

namespace velto::offline::test {

// Gives each test its own database file with the schema in place: SetUp builds folder, connection
// and tables in that order, and TearDown undoes it. Tests reach the database through conn(), which
// is valid only after SetUp has succeeded.
class BodiesDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-offmsg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = db::Connection::open(dir_ / "bodies.db");
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(setup_bodies_schema(*conn_));
  }
  void TearDown() override {
    // Closes the database before its files are removed.
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }

  db::Connection& conn() { return *conn_; }
  std::int64_t count(const std::string& sql) {
    auto n = conn().query_int64(sql);
    EXPECT_TRUE(n && *n) << sql;
    // -1 cannot be a real count.
    return n && *n ? **n : -1;
  }

  std::filesystem::path dir_;
  std::optional<db::Connection> conn_;
};

}  // namespace velto::offline::test
