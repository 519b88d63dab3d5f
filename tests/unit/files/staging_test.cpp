// Making room in the staging folder, with a small budget so that every case
// is a few bytes: oldest files go first, folders and links are neither counted
// nor removed, a blob larger than the budget is still written, and a refused
// key removes nothing.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "files/staging.hpp"
#include "support/temp_home.hpp"

namespace velto::files {
namespace {

namespace fs = std::filesystem;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    auto d = resolve_staging_dir();
    ASSERT_TRUE(d) << d.error().message;
    dir_ = *d;
    fs::create_directories(dir_);
  }

  // A staged file of `size` bytes, last written `age` seconds before a fixed time.
  void pre_make(const std::string& name, std::size_t size, int age) {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'x');
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1'700'000'000 - age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  static std::string b64(std::size_t n) { return base64::encode(std::string(n, 'n')); }

  test::TempHome home_;
  fs::path dir_;
};

TEST_F(StagingTest, OldestFilesGoUntilTheNewBlobFits) {
  struct Case {
    const char* what;
    std::size_t incoming;
    std::set<std::string> left;
  };
  // old: 40 bytes, middle: 30, young: 20 — 90 of a budget of 100.
  const Case cases[] = {
      {"fits as is", 10, {"old", "middle", "young", "new"}},
      {"one must go", 11, {"middle", "young", "new"}},
      {"two must go", 60, {"young", "new"}},
      {"larger than the budget: everything goes, still written", 150, {"new"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pre_make("old", 40, 300);
    pre_make("young", 20, 100);
    pre_make("middle", 30, 200);
    ASSERT_TRUE(blob_stage("new", b64(c.incoming), 100)) << c.what;
    EXPECT_EQ(names(), c.left) << c.what;
    EXPECT_EQ(fs::file_size(dir_ / "new"), c.incoming) << c.what;
  }
}

TEST_F(StagingTest, FoldersAndLinksAreNeitherCountedNorRemoved) {
  fs::create_directories(dir_ / "folder");
  std::ofstream(dir_ / "folder" / "big") << std::string(500, 'x');
  const fs::path outside = home_.root() / "outside";
  std::ofstream(outside) << std::string(500, 'x');
  fs::create_symlink(outside, dir_ / "link");
  pre_make("old", 50, 10);
  ASSERT_TRUE(blob_stage("new", b64(40), 100));
  EXPECT_EQ(names(), (std::set<std::string>{"folder", "link", "old", "new"}));
  ASSERT_TRUE(blob_stage("newer", b64(40), 100));
  EXPECT_EQ(names(), (std::set<std::string>{"folder", "link", "new", "newer"}));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(StagingTest, ARefusedKeyRemovesNothing) {
  pre_make("old", 90, 10);
  for (const std::string& key : {std::string(), std::string(201, 'k')}) {
    auto r = blob_stage(key, b64(50), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid blob key");
  }
  EXPECT_EQ(names(), (std::set<std::string>{"old"}));
}

TEST_F(StagingTest, UndecodableDataRemovesNothing) {
  pre_make("old", 90, 10);
  auto r = blob_stage("k", "@@@@", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "blob_stage decode: Invalid symbol 64, offset 0. (len=4, first 60 chars=@@@@)");
  EXPECT_EQ(names(), (std::set<std::string>{"old"}));
}

TEST(StagingText, UnicodeWhiteSpaceIsDropped) {
  // Tab, LF, CR, space, NEL, NBSP, ideographic space, line separator.
  EXPECT_EQ(strip_unicode_white_space("Q\tQ\n=\r= \xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "QQ==");
  // A zero-width space is not white space.
  EXPECT_EQ(strip_unicode_white_space("Q\xE2\x80\x8BQ"), "Q\xE2\x80\x8BQ");
}

}  // namespace
}  // namespace velto::files
