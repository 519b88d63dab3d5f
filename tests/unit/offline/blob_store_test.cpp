// The blob store: keys, atomic writes, reads, removal and the tree walks.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "offline/blob_store.hpp"
#include "offline/store.hpp"
#include "support/temp_home.hpp"

namespace velto::offline {
namespace {

namespace fs = std::filesystem;

// Digests are written out as literals, so sha256_hex and the store are both checked against fixed
// values. They are lower case because file_of uses a key exactly as given.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.init_root_at(home_.root() / "offline")); }
  fs::path blobs() const { return home_.root() / "offline" / "blobs"; }
  // Builds the expected path without calling blob_path, so the layout is checked independently. A
  // key starting "2cf2" gives blobs/2c/f2/ followed by the whole key. The case of the key is not
  // changed here.
  fs::path file_of(const std::string& key) const { return blobs() / key.substr(0, 2) / key.substr(2, 2) / key; }

  // Declared before store_, so the store is destroyed first and the home folder outlives it.
  test::TempHome home_;
  OfflineStore store_;
};

// A file that cannot be opened also reads as "", so an empty result alone does not prove that the
// file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts through the whole tree, including blobs/tmp, which is how a count of 0 or 1 also shows
// that no staged file was left. Folders add nothing. A missing dir throws.
std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(BlobKey, SixtyFourHexDigitsInEitherCase) {
  EXPECT_TRUE(is_blob_key(kEmptySha));
  std::string upper = kEmptySha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_blob_key(upper));
  EXPECT_FALSE(is_blob_key(std::string(kEmptySha).substr(1)));
  EXPECT_FALSE(is_blob_key(std::string(kEmptySha) + "0"));
  // Both this key and the next are exactly 64 characters long (63 + 1 and 3 + 61), so only the
  // check on the digits can refuse them.
  EXPECT_FALSE(is_blob_key(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_blob_key("../" + std::string(61, 'a')));
  EXPECT_EQ(sha256_hex(""), kEmptySha);
  EXPECT_EQ(sha256_hex("hello"), kHelloSha);
}

TEST_F(BlobTest, PathSplitsTheKeyIntoTwoFolderLevels) {
  auto p = store_.blob_path(kHelloSha);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, blobs() / "2c" / "f2" / kHelloSha);
  auto bad = store_.blob_path("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid sha256: abc");
}

TEST_F(BlobTest, KeyIsCheckedBeforeTheRoot) {
  // Never initialised, so "xyz" is wrong in two ways at once. Getting the key error shows which
  // check comes first.
  OfflineStore no_root;
  EXPECT_EQ(no_root.blob_path("xyz").error().message, "invalid sha256: xyz");
  EXPECT_EQ(no_root.blob_path(kHelloSha).error().message, "offline root not initialised — call init first");
  EXPECT_EQ(no_root.put_blob_base64("aGVsbG8=").error().message, "offline root not initialised — call init first");
  EXPECT_EQ(no_root.blob_stats().error().message, "offline root not initialised — call init first");
}

TEST_F(BlobTest, PutStoresOnceUnderTheContentHash) {
  auto key = store_.put_blob_base64("aGVsbG8=");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, kHelloSha);
  EXPECT_EQ(read_file(file_of(*key)), "hello");
  const auto first_mtime = fs::last_write_time(file_of(*key));
  // Moving the time back an hour makes a rewrite visible even where timestamps are coarse. The
  // value is then read back, since the file system may round what was set.
  fs::last_write_time(file_of(*key), first_mtime - std::chrono::hours(1));
  const auto marked = fs::last_write_time(file_of(*key));

  auto again = store_.put_blob_base64("aGVsbG8=");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kHelloSha);
  EXPECT_EQ(fs::last_write_time(file_of(*key)), marked);  // not written again
  EXPECT_EQ(files_under(blobs()), 1u);                    // no temporary file left
}

TEST_F(BlobTest, EmptyTextStoresAnEmptyBlob) {
  auto key = store_.put_blob_base64("");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kEmptySha);
  EXPECT_TRUE(fs::is_regular_file(file_of(kEmptySha)));
  EXPECT_EQ(fs::file_size(file_of(kEmptySha)), 0u);
  // The inner optional holds an empty string, which differs from the nullopt returned for an
  // unknown key.
  EXPECT_EQ(store_.read_blob_base64(kEmptySha).value(), std::optional<std::string>(""));
}

TEST_F(BlobTest, BadBase64IsRefusedWithTheDecoderText) {
  // Each text breaks one rule of canonical base64. In "aGVsbG9=" the last symbol, 9, is 61 or
  // 111101 in binary, and its low two bits belong to no byte, so they must be zero. The 8 in
  // "aGVsbG8=" is 111100 and passes.
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"line break", "aGVs\r\nbG8="},
      {"missing pad", "aGVsbG8"},
      {"leftover bits", "aGVsbG9="},
      {"url-safe symbol", "a-8="},
      {"pad inside", "aG=sbG8="},
  };
  for (const Case& c : cases) {
    auto r = store_.put_blob_base64(c.text);
    ASSERT_FALSE(r) << c.name;
    // The expected message comes from the decoder itself, run on the same text, so the test pins
    // the "base64: " prefix without fixing the decoder's wording.
    auto decoded = base64::decode(c.text, base64::Alphabet::standard, base64::Padding::canonical);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(r.error().message, "base64: " + decoded.error().text()) << c.name;
  }
  EXPECT_EQ(files_under(blobs()), 0u);
}

TEST_F(BlobTest, TruncatedOrEmptyBlobIsWrittenAgain) {
  const std::string bytes(10000, 'z');
  const std::string key = sha256_hex(bytes);
  // The file has the right name but holds 0 or 4096 of the 10000 bytes, so finding the name taken
  // is not enough reason to skip the write.
  for (const std::string& damaged : {std::string(), bytes.substr(0, 4096)}) {
    fs::create_directories(file_of(key).parent_path());
    std::ofstream(file_of(key), std::ios::binary | std::ios::trunc) << damaged;
    auto r = store_.put_blob(bytes);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(file_of(key)), bytes);
  }
}

TEST_F(BlobTest, WriteFailureLeavesNoBlobAndNoTemporaryFile) {
  // A file size limit makes the write itself fail, for any user.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ ends the process by default. It has to be ignored before the limit is lowered, so that
  // write returns an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit changes. An unprivileged process may raise that again up to the hard
  // limit, which makes the restore possible.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so the result is kept and checked only after the limit and
  // the handler are back. An assertion here could return early with both still changed.
  auto r = store_.put_blob(std::string(1000, 'q'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write: File too large");
  EXPECT_EQ(files_under(blobs()), 0u);
}

TEST_F(BlobTest, FolderThatCannotBeCreatedIsAMkdirError) {
  const std::string key = sha256_hex("data");
  // A regular file takes the name of the first-level folder, so creating the folders fails for
  // root as well.
  std::ofstream(blobs() / key.substr(0, 2)) << "in the way";
  auto r = store_.put_blob("data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("mkdir: ")) << r.error().message;
}

TEST_F(BlobTest, RenameOntoAFolderIsARenameError) {
  const std::string key = sha256_hex("data");
  // The blob's own path becomes a folder with something in it. Staging still works, and the
  // failure comes only at the final rename.
  fs::create_directories(file_of(key) / "occupied");
  auto r = store_.put_blob("data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rename: ")) << r.error().message;
  EXPECT_EQ(files_under(blobs()), 0u);  // the temporary file went too
}

TEST_F(BlobTest, SimultaneousPutsOfTheSameContentAllSucceed) {
  const std::string bytes(1 << 20, 'm');
  // Filled with failures beforehand, so a writer that stored no result would fail the checks
  // below.
  std::vector<Result<std::string>> results(8, fail("not run"));
  {
    std::vector<std::jthread> writers;
    // Each thread writes only its own element, and the vector is not resized meanwhile. The
    // jthreads join at the end of this block, before results is read.
    for (auto& r : results) writers.emplace_back([&] { r = store_.put_blob(bytes); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, sha256_hex(bytes));
  }
  EXPECT_EQ(read_file(file_of(sha256_hex(bytes))), bytes);
  EXPECT_EQ(files_under(blobs()), 1u);  // every temporary file was renamed or removed
}

TEST_F(BlobTest, WritesAreStagedAndLeaveNothingThere) {
  ASSERT_TRUE(store_.put_blob("hello"));
  ASSERT_TRUE(store_.put_blob(std::string(100'000, 'z')));
  EXPECT_TRUE(fs::is_directory(blobs() / "tmp"));
  EXPECT_TRUE(fs::is_empty(blobs() / "tmp"));
  EXPECT_EQ(files_under(blobs()), 2u);
}

// A staged write whose writer is gone (killed between writing and renaming)
// is removed when the store next starts; one whose writer may still run stays.
TEST_F(BlobTest, StartUpRemovesStagedWritesWhoseWriterIsGone) {
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Until it is reaped, an ended child still holds its process id and could pass for a live one.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string key = kHelloSha;
  // The second name carries the id of this very process and must still go, so a matching id alone
  // does not keep a file. Process 1 stands for another process that is running.
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {key + "." + std::to_string(gone) + "-0123456789abcdef-0.tmp", false},             // its process ended
      {key + "." + std::to_string(::getpid()) + "-0123456789abcdef-7.tmp", false},       // an earlier run, same id
      {key + ".1-0123456789abcdef-0.tmp", true},                                          // a live process
      {"stray", false},                                                                    // not a write of ours
  };
  for (const Case& c : cases) {
    std::ofstream(blobs() / "tmp" / c.name) << "partial";
    // Without this check, a file that was never created would pass as removed.
    ASSERT_TRUE(fs::exists(blobs() / "tmp" / c.name));
  }
  OfflineStore next;  // the next start over the same root
  ASSERT_TRUE(next.init_root_at(home_.root() / "offline"));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(blobs() / "tmp" / c.name), c.kept) << c.name;
}

TEST_F(BlobTest, ALookupThatCannotBeMadeIsAnErrorNotAnAbsence) {
  // A folder of the key's path that loops back on itself: every lookup through
  // it fails, which must not read as "no such blob".
  fs::create_symlink("2c", blobs() / "2c");
  // The link "2c" points to itself and is the first folder of kHelloSha's path. The three calls
  // run as the array is filled, and the prefix of each error names the step that failed.
  struct Case {
    const char* what;
    std::string error;
  } cases[] = {
      {"exists", store_.blob_exists(kHelloSha).error().message},
      {"read", store_.read_blob_base64(kHelloSha).error().message},
      {"delete", store_.delete_blob(kHelloSha).error().message},
  };
  const std::string cause = ": Too many levels of symbolic links";
  EXPECT_EQ(cases[0].error, "stat" + cause);
  EXPECT_EQ(cases[1].error, "read" + cause);
  EXPECT_EQ(cases[2].error, "unlink" + cause);
}

TEST_F(BlobTest, GetOfAnUnknownKeyIsNothingAndOfABadKeyAnError) {
  EXPECT_EQ(store_.read_blob_base64(kHelloSha).value(), std::nullopt);
  const std::string short_key = std::string(kHelloSha).substr(0, 63);
  EXPECT_EQ(store_.read_blob_base64(short_key).error().message, "invalid sha256: " + short_key);
  ASSERT_TRUE(store_.put_blob("hello"));
  EXPECT_EQ(store_.read_blob_base64(kHelloSha).value(), std::optional<std::string>("aGVsbG8="));
}

TEST_F(BlobTest, UpperCaseKeyNamesTheSameBlob) {
  ASSERT_TRUE(store_.put_blob("hello"));
  std::string upper = kHelloSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The blob was stored under its lower-case hash, so lookup, read and delete must all fold the
  // case of the key they are given.
  EXPECT_TRUE(store_.blob_exists(upper).value());
  EXPECT_EQ(store_.read_blob_base64(upper).value(), std::optional<std::string>("aGVsbG8="));
  EXPECT_TRUE(store_.delete_blob(upper).value());
  EXPECT_FALSE(store_.blob_exists(kHelloSha).value());
}

TEST_F(BlobTest, DeleteRemovesEmptyFoldersOnly) {
  // Two keys under the same two folders: 3f/a2.
  const std::string a = "3fa2" + std::string(60, '0');
  const std::string b = "3fa2" + std::string(60, '1');
  for (const std::string& k : {a, b}) {
    fs::create_directories(file_of(k).parent_path());
    // The content does not hash to the key, so these deletions succeed by name alone.
    std::ofstream(file_of(k)) << k;
  }
  EXPECT_TRUE(store_.delete_blob(a).value());
  EXPECT_TRUE(fs::is_directory(blobs() / "3f" / "a2"));
  // With b gone a2 is empty, then 3f is too, and both are removed. The climb stops at the blobs
  // folder itself.
  EXPECT_TRUE(store_.delete_blob(b).value());
  EXPECT_FALSE(fs::exists(blobs() / "3f" / "a2"));
  EXPECT_FALSE(fs::exists(blobs() / "3f"));
  EXPECT_TRUE(fs::is_directory(blobs()));
  // Deleting a blob that is not there succeeds with false and is not an error.
  EXPECT_FALSE(store_.delete_blob(b).value());
}

TEST_F(BlobTest, DeleteKeepsTheOuterFolderWhenItHoldsOtherBlobs) {
  const std::string a = "3fa2" + std::string(60, '0');
  const std::string b = "3fb7" + std::string(60, '0');
  for (const std::string& k : {a, b}) {
    fs::create_directories(file_of(k).parent_path());
    std::ofstream(file_of(k)) << k;
  }
  EXPECT_TRUE(store_.delete_blob(a).value());
  // a2 held only a and goes, while 3f stays because b7 is still in it.
  EXPECT_FALSE(fs::exists(blobs() / "3f" / "a2"));
  EXPECT_TRUE(fs::is_directory(blobs() / "3f" / "b7"));
}

TEST_F(BlobTest, StatsCountEveryRegularFileButNoLinks) {
  auto empty = store_.blob_stats();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 0u);
  EXPECT_EQ(empty->second, 0u);

  ASSERT_TRUE(store_.put_blob("hello"));
  ASSERT_TRUE(store_.put_blob("abc"));
  std::ofstream(blobs() / "2c" / "leftover.tmp") << "1234";
  fs::create_symlink(file_of(kHelloSha), blobs() / "link");
  fs::create_directory_symlink(blobs() / "2c", blobs() / "dirlink");
  auto stats = store_.blob_stats();
  ASSERT_TRUE(stats);
  // The two blobs and leftover.tmp count, whatever their names. Following the links would add
  // "hello" once more through link, and "hello" and leftover.tmp through dirlink, giving 6 files
  // and 26 bytes.
  EXPECT_EQ(stats->first, 3u);
  EXPECT_EQ(stats->second, 5u + 3u + 4u);
}

TEST_F(BlobTest, StatsOfAMissingBlobFolderAreZero) {
  // Initialisation had created this folder. Its absence counts as an empty store, unlike the plain
  // file in the next test.
  fs::remove_all(blobs());
  auto stats = store_.blob_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->first, 0u);
}

TEST_F(BlobTest, UnlistableBlobRootFailsStatsButNotTheInventory) {
  fs::remove_all(blobs());
  std::ofstream(blobs()) << "not a folder";
  auto stats = store_.blob_stats();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message, "Not a directory");
  // The inventory meets the same obstacle but reports zero blobs and still succeeds.
  auto inv = store_.inventory();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->blobs_count, 0u);
  EXPECT_EQ(inv->blobs_bytes, 0u);
}

TEST_F(BlobTest, UnreadableSubfolderFailsTheStrictWalkOnly) {
  // Root can list a folder whatever its mode, so neither walk would meet an error.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  ASSERT_TRUE(store_.put_blob("hello"));
  ASSERT_TRUE(store_.put_blob("abc"));
  fs::permissions(blobs() / "2c", fs::perms::none);
  auto strict = walk_blob_tree(blobs());
  TreeSize lenient = walk_dir_size(blobs());
  // Access is restored before the first assertion, because one that returned early would leave a
  // folder that cannot be listed for clean-up.
  fs::permissions(blobs() / "2c", fs::perms::owner_all);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "Permission denied");
  // Only "abc" is counted: the lenient walk passes over the closed folder holding "hello" and
  // carries on.
  EXPECT_EQ(lenient.count, 1u);
}

}  // namespace
}  // namespace velto::offline
