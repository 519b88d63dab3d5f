// Cache-file names and the path rule, which the command tests through
// velto-invoke take as given: names that clean alike keep apart, and no path
// leads out of the cache folder, by "..", by prefix or through a link.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "files/cache_files.hpp"
#include "support/temp_home.hpp"

namespace velto::files {
namespace {

namespace fs = std::filesystem;

class CacheFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    fs::create_directories(cache());
  }
  fs::path cache() const { return home_.data() / "velto" / "Cache"; }
  test::TempHome home_;
};

// `name` is `cleaned`, "+" and 12 hex digits, then "_cache.json"; or, with
// `hashed` false, `cleaned` and "_cache.json".
bool has_form(const std::string& name, const std::string& cleaned, bool hashed) {
  const std::string tail = "_cache.json";
  if (!hashed) return name == cleaned + tail;
  if (name.size() != cleaned.size() + 13 + tail.size() || !name.starts_with(cleaned + "+") || !name.ends_with(tail))
    return false;
  const std::string hash = name.substr(cleaned.size() + 1, 12);
  return hash.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CacheFileName, KeepsLettersDigitsAndMarksAndHashesWhatItChanged) {
  struct Case {
    std::string username;
    std::string cleaned;
    bool hashed;
  };
  const Case cases[] = {
      {"ana.lee@example.org", "ana.lee@example.org", false},
      {"__imap_seen_uids__", "__imap_seen_uids__", false},
      {"Größe 5", "Größe_5", true},
      {"a/b\\c:d", "a_b_c_d", true},
      {"", "", false},
      {"x\xF0\x9F\x98\x80y", "x_y", true},         // an emoji is one "_"
      {"\xC2\xB2", "\xC2\xB2", false},              // "²" is a number (No)
      {"\xC2\xA7", "_", true},                       // "§" is neither
      {"\xE2\x85\xA0", "\xE2\x85\xA0", false},    // "Ⅰ" is a letter number (Nl)
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(has_form(cache_file_name(c.username), c.cleaned, c.hashed))
        << c.username << " gave " << cache_file_name(c.username);
  }
}

TEST(CacheFileName, NamesThatCleanAlikeGetTheirOwnFile) {
  EXPECT_NE(cache_file_name("a b"), cache_file_name("a/b"));
  EXPECT_NE(cache_file_name("a b"), cache_file_name("a_b"));
  EXPECT_EQ(cache_file_name("a b"), cache_file_name("a b"));
  // The front-end derives its folder name from the reply's ending.
  EXPECT_TRUE(cache_file_name("a b").ends_with("_cache.json"));
}

TEST_F(CacheFilesTest, PathRuleByText) {
  const std::string c = cache().string();
  std::string backslashed = c;
  for (char& ch : backslashed)
    if (ch == '/') ch = '\\';
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {c, true},
      {c + "/", true},
      {c + "/u_cache.json", true},
      {c + "/u_folders/INBOX.json", true},
      {c + "/u_folders/../u_cache.json", true},
      {backslashed + "\\u_folders/__meta__.json", true},  // "\" up to the file, "/" after
      {c + "/../x.json", false},
      {c + "/u_folders/../../x.json", false},
      {c + "2/x.json", false},  // a sibling whose name starts alike
      {c + "-evil/x.json", false},
      {"/etc/passwd", false},
      {"", false},
      {"x.json", false},  // relative to the current folder, which is elsewhere
  };
  for (const Case& k : cases) {
    auto r = confine_to_cache(k.path);
    EXPECT_EQ(r.has_value(), k.accepted) << k.path;
    if (!k.accepted && !r) {
      EXPECT_EQ(r.error().message, "path outside the cache folder: " + k.path);
    }
  }
}

TEST_F(CacheFilesTest, RelativePathsCountFromTheCurrentFolder) {
  const fs::path saved = fs::current_path();
  fs::current_path(home_.data());
  auto inside = confine_to_cache("velto\\Cache/x.json");
  auto outside = confine_to_cache("velto/x.json");
  fs::current_path(saved);
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(*inside, cache() / "x.json");
  EXPECT_FALSE(outside);
}

TEST_F(CacheFilesTest, PathRuleAfterLinks) {
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "secret.json") << "{}";
  fs::create_directories(cache() / "sub");
  fs::create_directory_symlink(elsewhere, cache() / "out");
  fs::create_directory_symlink(cache() / "sub", cache() / "in");
  fs::create_symlink(elsewhere / "secret.json", cache() / "file-out.json");
  fs::create_symlink(elsewhere / "not-yet.json", cache() / "dangling.json");
  struct Case {
    fs::path path;
    bool accepted;
  };
  const Case cases[] = {
      {cache() / "out" / "secret.json", false},
      {cache() / "out" / "new" / "x.json", false},
      {cache() / "file-out.json", false},
      {cache() / "dangling.json", false},  // writing it would create a file outside
      {cache() / "in" / "x.json", true},
      {cache() / "in", true},
  };
  for (const Case& k : cases) EXPECT_EQ(confine_to_cache(k.path.string()).has_value(), k.accepted) << k.path;

  // Every command refuses before touching anything.
  EXPECT_FALSE(write_cache_file((cache() / "out" / "secret.json").string(), "changed"));
  EXPECT_FALSE(delete_cache_file((cache() / "file-out.json").string()));
  EXPECT_FALSE(write_cache_file_atomic((cache() / "dangling.json").string(), "x"));
  EXPECT_FALSE(fs::exists(elsewhere / "not-yet.json"));
  std::ifstream in(elsewhere / "secret.json");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{}");
}

TEST_F(CacheFilesTest, CacheFolderReachedThroughALinkIsItself) {
  // A data home that is a link (another disk, say) leaves the rule intact.
  const fs::path real = home_.root() / "real-data";
  fs::create_directories(real / "velto" / "Cache");
  const fs::path link = home_.root() / "linked-data";
  fs::create_directory_symlink(real, link);
  ::setenv("XDG_DATA_HOME", link.c_str(), 1);
  EXPECT_TRUE(confine_to_cache((link / "velto" / "Cache" / "x.json").string()));
  EXPECT_FALSE(confine_to_cache((link / "velto" / "x.json").string()));
  home_.apply();
}

TEST_F(CacheFilesTest, FailedAtomicRenameRemovesItsTemporaryFile) {
  // A non-empty folder at the target: the rename fails, the target stays.
  fs::create_directories(cache() / "target.json" / "inside");
  auto r = write_cache_file_atomic((cache() / "target.json").string(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
  auto names = list_cache_dir(cache().string());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty()) << (*names)[0];
  EXPECT_TRUE(fs::is_directory(cache() / "target.json" / "inside"));
}

TEST_F(CacheFilesTest, CacheFolderBlockedByAFile) {
  fs::remove_all(cache());
  std::ofstream(cache()) << "not a folder";
  auto r = get_cache_file_path("ana");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File exists (os error 17)");
}

}  // namespace
}  // namespace velto::files
