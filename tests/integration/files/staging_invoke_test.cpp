// The staging commands through velto-invoke: keys, decoding, the 200 MiB
// budget against pre-made (sparse) files of chosen sizes and ages, and read,
// exists, delete and clear.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "integration/files/files_invoke.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kBudget = 209'715'200;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The commands are called through stage(), read() and call(), and their effect is also checked in
// the staging folder itself. A command without a result replies with the JSON text null, and a
// refusal starts with ERR:.
class StagingInvokeTest : public FilesInvokeTest {
 protected:
  void SetUp() override { start(); }
  fs::path staging() const { return home_.cache() / "velto-offline" / "tmp" / "velto" / "clipboard"; }

  std::string stage(const std::string& key, const std::string& data) {
    return call("blob_stage", {{"key", key}, {"dataBase64", data}});
  }
  std::string read(const std::string& key) { return call("blob_read", {{"key", key}}); }

  // A sparse file of `size` bytes, last written `age` seconds ago.
  void pre_make(const std::string& name, std::uint64_t size, int age) {
    fs::create_directories(staging());
    std::ofstream(staging() / name).close();
    // Growing the file this way writes no data, so 100 MiB costs next to no disk space. The time
    // is set last because resizing would change it.
    fs::resize_file(staging() / name, size);
    fs::last_write_time(staging() / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(staging())) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(StagingInvokeTest, Keys) {
  // A hundred two-byte characters, 200 bytes in all. The expected file name has 100 underscores,
  // so replacement goes by character and not by byte.
  const std::string two_byte_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  const struct {
    std::string key;
    std::string file;  // "" when refused
  } cases[] = {
      {std::string(200, 'k'), std::string(200, 'k')},
      {std::string(201, 'k'), ""},
      {"", ""},
      {two_byte_100, std::string(100, '_')},
      {"clip_1700000000000_3", "clip_1700000000000_3"},
      {"../x", "___x"},
      {"a.b", "a_b"},
  };
  for (const auto& c : cases) {
    if (c.file.empty()) {
      EXPECT_EQ(stage(c.key, "QQ=="), "ERR:invalid blob key") << c.key.size();
      EXPECT_EQ(read(c.key), "ERR:invalid blob key");
      EXPECT_EQ(call("blob_exists", {{"key", c.key}}), "ERR:invalid blob key");
      EXPECT_EQ(call("blob_delete", {{"key", c.key}}), "ERR:invalid blob key");
    } else {
      EXPECT_EQ(stage(c.key, "QQ=="), "null") << c.key;
      EXPECT_TRUE(fs::is_regular_file(staging() / c.file)) << c.key;
    }
  }
  // "a.b", "a b" and "a_b" are one blob.
  EXPECT_EQ(stage("a b", "Qg=="), "null");
  // The table staged a.b with QQ==, so getting Qg== back shows that the second call wrote to the
  // same file.
  EXPECT_EQ(read("a_b"), quoted("Qg=="));
  EXPECT_EQ(call("blob_delete", {{"key", "a.b"}}), "null");
  EXPECT_EQ(call("blob_exists", {{"key", "a b"}}), "false");
  // Where ../x would land if it were joined to the folder unchanged.
  EXPECT_FALSE(fs::exists(staging().parent_path() / "x"));
}

TEST_F(StagingInvokeTest, Decoding) {
  std::string wrapped;
  const std::string long_b64 = "QUJD" + std::string(200, 'Q') + "QQ==";  // 208 symbols
  // The 208 symbols become lines of 76, 76 and 56, each ended by CR LF, as mail software wraps
  // base64.
  for (std::size_t i = 0; i < long_b64.size(); i += 76) wrapped += long_b64.substr(i, 76) + "\r\n";
  // Whitespace is dropped before decoding, missing padding is accepted, and - can stand for +.
  // Using both - and + in one text is an error: +-8= fails at the +, symbol 43. In the last row 76
  // characters lose one newline, giving len=75, and the 60 shown are QQ==x plus 55 of the 70 As.
  const struct {
    std::string data;
    std::string read_back;  // base64 of what was staged; or the error
  } cases[] = {
      {"QQ==", "QQ=="},
      {"QQ", "QQ=="},
      {"+w==", "+w=="},
      {"-w==", "+w=="},
      {"-w", "+w=="},
      {" Q Q = = ", "QQ=="},
      {wrapped, long_b64},
      {"", ""},
      {" \n\t\xE3\x80\x80", ""},
      {"+-8=", "ERR:blob_stage decode: Invalid symbol 43, offset 0. (len=4, first 60 chars=+-8=)"},
      {"QQ=\n=x" + std::string(70, 'A'),
       "ERR:blob_stage decode: Invalid symbol 61, offset 2. (len=75, first 60 chars=QQ==x" + std::string(55, 'A') +
           ")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new key for each row, so a blob from an earlier row cannot be mistaken for one left behind
    // by a failed decode.
    const std::string key = "k" + std::to_string(n++);
    const std::string staged = stage(key, c.data);
    if (c.read_back.starts_with("ERR:")) {
      EXPECT_EQ(staged, c.read_back);
      EXPECT_EQ(call("blob_exists", {{"key", key}}), "false");
      continue;
    }
    EXPECT_EQ(staged, "null") << c.data;
    EXPECT_EQ(read(key), quoted(c.read_back)) << c.data;
  }
}

TEST_F(StagingInvokeTest, BudgetRemovesTheOldestFiles) {
  // With 150 MiB in the old files, young at 50 MiB minus 3 bytes plus the 3 new bytes makes
  // exactly the budget, and nothing goes. One more byte exceeds it, and removing old, the file
  // written longest ago, is enough.
  const struct {
    const char* what;
    std::uint64_t young;  // the old files are 100 MiB and 50 MiB
    std::set<std::string> left;
  } cases[] = {
      {"fits exactly", kBudget - 150 * kMiB - 3, {"old", "middle", "young", "new"}},
      {"one byte over", kBudget - 150 * kMiB - 2, {"middle", "young", "new"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(staging());
    pre_make("old", 100 * kMiB, 300);
    pre_make("young", c.young, 100);
    pre_make("middle", 50 * kMiB, 200);
    EXPECT_EQ(stage("new", "YWJj"), "null") << c.what;  // 3 bytes
    EXPECT_EQ(names(), c.left) << c.what;
  }
  // An invalid key over the budget removes nothing.
  EXPECT_EQ(stage(std::string(201, 'k'), "YWJj"), "ERR:invalid blob key");
  EXPECT_EQ(names(), (std::set<std::string>{"middle", "young", "new"}));
}

TEST_F(StagingInvokeTest, ReadExistsDeleteClear) {
  EXPECT_EQ(call("blob_clear_all"), "null");  // no folder yet
  // For a key that was never staged only reading fails; exists answers false and delete succeeds.
  EXPECT_EQ(read("never"), "ERR:blob_read never: No such file or directory (os error 2)");
  EXPECT_EQ(call("blob_exists", {{"key", "never"}}), "false");
  EXPECT_EQ(call("blob_delete", {{"key", "never"}}), "null");

  EXPECT_EQ(stage("one", "b25l"), "null");
  EXPECT_EQ(call("blob_exists", {{"key", "one"}}), "true");
  EXPECT_EQ(read("one"), quoted("b25l"));
  EXPECT_EQ(stage("one", "dHdv"), "null");  // staged again: replaced
  EXPECT_EQ(read("one"), quoted("dHdv"));
  EXPECT_EQ(call("blob_delete", {{"key", "one"}}), "null");
  EXPECT_EQ(call("blob_exists", {{"key", "one"}}), "false");

  // A folder with a valid key as its name counts as existing, but delete refuses it. It is still
  // there for blob_clear_all below, which removes the whole tree.
  fs::create_directories(staging() / "by-hand");
  EXPECT_EQ(call("blob_exists", {{"key", "by-hand"}}), "true");
  EXPECT_EQ(call("blob_delete", {{"key", "by-hand"}}), "ERR:Is a directory (os error 21)");

  EXPECT_EQ(stage("two", "dHdv"), "null");
  EXPECT_EQ(call("blob_clear_all"), "null");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(call("blob_exists", {{"key", "two"}}), "false");
}

TEST_F(StagingInvokeTest, WithoutADisplayTheClipboardFailsAndNoProgramIsPicked) {
  for (const char* text : {"", "plain"}) {
    EXPECT_EQ(call("copy_to_clipboard", {{"text", text}}),
              "ERR:Unknown error while interacting with the clipboard: Could not place the specified text to the "
              "clipboard");
  }
  // The raw literal is two quote characters, the JSON text of an empty string: nothing picked is
  // an ordinary reply and not an error.
  EXPECT_EQ(call("browse_for_program"), R"("")");
}

}  // namespace
}  // namespace velto::test
