// The seven cache-file commands through velto-invoke, as the front-end calls
// them, with HOME and the XDG folders in a throwaway folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "integration/files/files_invoke.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks each command twice over: by the exact reply text, where success is JSON and a failure
// starts with "ERR:", and by what is then on disk. SetUp starts the child first; after that the
// tests send absolute paths under the cache folder and look at the same paths directly with the
// file system. Several tests also place files, folders and links there themselves, so that a
// command meets a state it did not create. The overlap test leaves call() aside and uses the
// driver's separate send and reply steps, to have many requests open at once.
class CacheInvokeTest : public FilesInvokeTest {
 protected:
  void SetUp() override { start(); }
  // Builds the path without creating it, so a test that writes its own files there first has to
  // create the folder.
  fs::path cache() const { return home_.data() / "velto" / "Cache"; }
  // An empty rel gives the cache folder itself with a trailing slash, which is how Reads asks for
  // a directory.
  std::string p(const std::string& rel) const { return (cache() / rel).string(); }

  // A set, because directory order is not fixed. Parsing without exceptions turns an "ERR:" reply
  // into a non-array and so into an empty set; a test that expects an empty listing must therefore
  // compare the raw reply with "[]", as Listing does.
  std::set<std::string> listed(const std::string& dir) {
    json names = json::parse(call("list_cache_dir", {{"dirPath", dir}}), nullptr, false);
    std::set<std::string> out;
    if (names.is_array())
      for (const auto& n : names) out.insert(n.get<std::string>());
    return out;
  }
};

TEST_F(CacheInvokeTest, CacheFilePathCreatesTheFolderAndNamesTheUser) {
  // The suffix is added to the name as it stands: two trailing underscores plus "_cache.json" make
  // three, and an empty user leaves the bare suffix.
  const std::pair<const char*, const char*> plain[] = {
      {"ana.lee@example.org", "ana.lee@example.org_cache.json"},
      {"__imap_seen_uids__", "__imap_seen_uids___cache.json"},
      {"", "_cache.json"},
  };
  for (const auto& [user, file] : plain) {
    EXPECT_EQ(call("get_cache_file_path", {{"username", user}}), quoted(cache() / file)) << user;
  }
  // No step of this test creates the folder, so asking for a path must have done it.
  EXPECT_TRUE(fs::is_directory(cache()));
  // A name that cleaning changed gets a hash of its own; the same name the same file.
  const std::string a = call("get_cache_file_path", {{"username", "a b"}});
  const std::string b = call("get_cache_file_path", {{"username", "a/b"}});
  EXPECT_NE(a, b);
  EXPECT_EQ(a, call("get_cache_file_path", {{"username", "a b"}}));
  // The cleaned name and the "+" are fixed; what follows is left open here.
  EXPECT_TRUE(json::parse(a).get<std::string>().starts_with(p("a_b+")));
}

TEST_F(CacheInvokeTest, Reads) {
  fs::create_directories(cache());
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // command reads it.
  std::ofstream(cache() / "empty.json");
  std::ofstream(cache() / "bom.json") << "\xEF\xBB\xBF{\"a\":1}";
  // E9 opens a three-byte sequence in UTF-8, so at the end of the file it is invalid.
  std::ofstream(cache() / "latin1.json") << "caf\xE9";
  // A missing file, a missing folder and an empty file give the same empty reply, so the caller
  // can't tell them apart. A byte-order mark comes back as part of the text, while invalid UTF-8
  // is an error rather than replaced characters.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.json", R"("")"},
      {"no-folder/missing.json", R"("")"},
      {"empty.json", R"("")"},
      {"bom.json", quoted("\xEF\xBB\xBF{\"a\":1}")},
      {"latin1.json", "ERR:stream did not contain valid UTF-8"},
      {"", "ERR:Is a directory (os error 21)"},  // the cache folder itself
  };
  for (const auto& [rel, reply] : cases) EXPECT_EQ(call("read_cache_file", {{"filePath", p(rel)}}), reply) << rel;
}

TEST_F(CacheInvokeTest, WritesNestedAndShorter) {
  // Neither parent folder exists yet; the write has to create both.
  const std::string nested = p("u_folders/deeper/INBOX.json");
  EXPECT_EQ(call("write_cache_file", {{"filePath", nested}, {"content", "a much longer first content"}}), "true");
  // 5 bytes over 27: without truncation the old last 22 bytes would remain behind "short".
  EXPECT_EQ(call("write_cache_file", {{"filePath", nested}, {"content", "short"}}), "true");
  EXPECT_EQ(read_file(nested), "short");
  EXPECT_EQ(call("write_cache_file_atomic", {{"filePath", p("a2/b/__meta__.json")}, {"content", "long long long"}}),
            "true");
  EXPECT_EQ(call("write_cache_file_atomic", {{"filePath", p("a2/b/__meta__.json")}, {"content", "s"}}), "true");
  EXPECT_EQ(read_file(p("a2/b/__meta__.json")), "s");
  // Text is stored as sent: no byte-order mark, nothing changed.
  EXPECT_EQ(call("write_cache_file", {{"filePath", p("t.json")}, {"content", "\xC3\xA9\r\n\xF0\x9F\x98\x80"}}), "true");
  EXPECT_EQ(read_file(p("t.json")), "\xC3\xA9\r\n\xF0\x9F\x98\x80");
}

TEST_F(CacheInvokeTest, AtomicWritesLeaveNoTemporaryFile) {
  // Targets whose temporary names used to coincide: "a.txt" and "a.json".
  for (const char* name : {"f/a.txt", "f/a.json", "f/data", "f/.state", "f/__meta__.json"}) {
    // The name doubles as the content, so a file that received another target's text shows up.
    EXPECT_EQ(call("write_cache_file_atomic", {{"filePath", p(name)}, {"content", name}}), "true") << name;
    EXPECT_EQ(read_file(p(name)), name);
  }
  // The comparison is exact, and Listing shows that a name ending in .tmp is not filtered out, so
  // a leftover of that kind would appear here.
  EXPECT_EQ(listed(p("f")), (std::set<std::string>{"a.txt", "a.json", "data", ".state", "__meta__.json"}));
}

TEST_F(CacheInvokeTest, OverlappingAtomicWritesOfOneTargetEndWhole) {
  // The front-end's overlapping saves all rewrite __meta__.json.
  const std::string target = p("u_folders/__meta__.json");
  constexpr int kWriters = 16;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kWriters; ++i) {
    // Each writer fills 256 KiB with its own letter, 'a' to 'p', so a file mixed from two writers
    // holds more than one letter.
    const std::string content(256 * 1024, static_cast<char>('a' + i));
    // The requests go out before the first reply is collected; waiting for each in turn would
    // leave nothing to overlap.
    ids.push_back(driver_->send("write_cache_file_atomic", {{"filePath", target}, {"content", content}}));
  }
  for (std::int64_t id : ids) {
    auto r = driver_->reply_for(id);
    ASSERT_TRUE(r && r->ok) << (r ? r->err : "no reply");
  }
  const std::string content = read_file(target);
  // Must stay fatal: front() below is undefined on an empty string.
  ASSERT_EQ(content.size(), 256u * 1024);
  // Which writer comes last is not fixed, so the test asks for one letter throughout, not for a
  // certain one.
  EXPECT_EQ(std::count(content.begin(), content.end(), content.front()), static_cast<long>(content.size()));
  EXPECT_EQ(listed(p("u_folders")), (std::set<std::string>{"__meta__.json"}));
}

TEST_F(CacheInvokeTest, Listing) {
  fs::create_directories(cache() / "u_folders" / "sub");
  for (const char* f : {"a.json", "__meta__.json", "x.json.tmp"}) std::ofstream(cache() / "u_folders" / f) << "{}";
  fs::create_symlink(cache() / "u_folders" / "a.json", cache() / "u_folders" / "link.json");
  fs::create_symlink(cache() / "u_folders" / "sub", cache() / "u_folders" / "dirlink");
  // gone.json does not exist, so this link points nowhere.
  fs::create_symlink(cache() / "u_folders" / "gone.json", cache() / "u_folders" / "broken.json");
  // FF can't occur in UTF-8, so this name has no faithful JSON form; the listing leaves it out
  // instead of failing.
  std::ofstream(cache() / "u_folders" / "bad\xFF.json") << "{}";
  // Files and links to files are listed. The subfolder, the link to it, the broken link and the
  // undecodable name are not.
  EXPECT_EQ(listed(p("u_folders")),
            (std::set<std::string>{"a.json", "__meta__.json", "x.json.tmp", "link.json"}));
  EXPECT_EQ(call("list_cache_dir", {{"dirPath", p("missing")}}), "[]");
  EXPECT_EQ(call("list_cache_dir", {{"dirPath", p("u_folders/a.json")}}), "[]");
}

TEST_F(CacheInvokeTest, DeleteAndRename) {
  fs::create_directories(cache() / "d" / "folder");
  std::ofstream(cache() / "d" / "one.json") << "one";
  std::ofstream(cache() / "d" / "two.json") << "two";
  EXPECT_EQ(call("delete_cache_file", {{"filePath", p("d/one.json")}}), "true");
  // Deleting a file that is already gone still answers true, so a repeated delete is no error.
  EXPECT_EQ(call("delete_cache_file", {{"filePath", p("d/one.json")}}), "true");
  EXPECT_EQ(call("delete_cache_file", {{"filePath", p("d/folder")}}), "ERR:Is a directory (os error 21)");

  // The rows run in order on the same files: the second must fail and leave two.json in place for
  // the third. Unlike a write, a rename does not create the target's folder, and these failures
  // answer false, not "ERR:".
  const struct {
    std::string from, to, reply;
  } renames[] = {
      {"d/missing.json", "d/x.json", "false"},
      {"d/two.json", "d/nowhere/x.json", "false"},
      {"d/two.json", "d/three.json", "true"},
  };
  for (const auto& r : renames)
    EXPECT_EQ(call("rename_cache_file", {{"fromPath", p(r.from)}, {"toPath", p(r.to)}}), r.reply) << r.from;
  // Onto an existing file: replaced.
  std::ofstream(cache() / "d" / "old.json") << "old";
  EXPECT_EQ(call("rename_cache_file", {{"fromPath", p("d/three.json")}, {"toPath", p("d/old.json")}}), "true");
  // "two" has travelled from two.json through three.json and replaced "old".
  EXPECT_EQ(read_file(p("d/old.json")), "two");
  EXPECT_FALSE(fs::exists(cache() / "d" / "three.json"));
  // The front-end's migration rename.
  std::ofstream(cache() / "u_cache.json") << "{}";
  EXPECT_EQ(call("rename_cache_file", {{"fromPath", p("u_cache.json")}, {"toPath", p("u_cache.json.premigration")}}),
            "true");
}

TEST_F(CacheInvokeTest, MixedSeparatorsAccepted) {
  std::string backslashed = cache().string();
  // Even the leading slash is turned. On Linux a backslash is an ordinary character in a file
  // name, so the command has to convert it to find the folder.
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const std::string mixed = backslashed + "\\u_folders/INBOX.json";
  EXPECT_EQ(call("write_cache_file_atomic", {{"filePath", mixed}, {"content", "inbox"}}), "true");
  EXPECT_EQ(call("read_cache_file", {{"filePath", mixed}}), quoted("inbox"));
  // Read through the plain path, which shows the file is in the real subfolder and not under a
  // name containing backslashes.
  EXPECT_EQ(read_file(p("u_folders/INBOX.json")), "inbox");
}

TEST_F(CacheInvokeTest, PathsOutsideTheFolderAreRefusedByEveryCommand) {
  fs::create_directories(cache());
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.json") << "keep";
  // As text, out/keep.json lies inside the cache folder; only following the link shows that it
  // leads elsewhere.
  fs::create_directory_symlink(outside, cache() / "out");
  const std::string refused[] = {
      p("../escaped.json"),
      (home_.data() / "velto" / "x.json").string(),
      (outside / "keep.json").string(),
      p("out/keep.json"),
  };
  for (const std::string& path : refused) {
    // The message repeats the path as it was sent, with its ".." still in it.
    const std::string text = "ERR:path outside the cache folder: " + path;
    EXPECT_EQ(call("read_cache_file", {{"filePath", path}}), text);
    EXPECT_EQ(call("write_cache_file", {{"filePath", path}, {"content", "x"}}), text);
    EXPECT_EQ(call("write_cache_file_atomic", {{"filePath", path}, {"content", "x"}}), text);
    EXPECT_EQ(call("delete_cache_file", {{"filePath", path}}), text);
    EXPECT_EQ(call("list_cache_dir", {{"dirPath", path}}), text);
    // Each end of a rename is tried alone. in.json does not exist, so a reply of "false" would
    // mean the move was attempted before the path was checked.
    EXPECT_EQ(call("rename_cache_file", {{"fromPath", path}, {"toPath", p("in.json")}}), text);
    EXPECT_EQ(call("rename_cache_file", {{"fromPath", p("in.json")}, {"toPath", path}}), text);
  }
  EXPECT_EQ(read_file(outside / "keep.json"), "keep");
  EXPECT_FALSE(fs::exists(home_.data() / "velto" / "escaped.json"));
  EXPECT_FALSE(fs::exists(home_.data() / "velto" / "x.json"));
}

}  // namespace
}  // namespace velto::test
