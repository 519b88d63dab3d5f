// The two mail logs: plain lines in the cache folder's debug.log, stamped
// lines in the private temporary folder, files private to the user, secrets
// masked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "mail/cache_debug_log.hpp"
#include "mail/cache_dir.hpp"
#include "mail/imap_protocol_log.hpp"
#include "support/temp_home.hpp"

namespace velto::mail {
namespace {

// Binary mode keeps line ends exactly as written, so a CR slipped in before the LF would fail the
// comparisons. A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat gives 0, which cannot equal the 0600 the tests ask for, so a missing file fails
  // the mode checks too.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(CacheDebugLog, AppendsPlainLinesWithLf) {
  velto::test::TempHome home;
  home.apply();
  // The writer does not create this folder, so the test has to; without it both lines would be
  // lost.
  std::filesystem::create_directories(resolve_imap_cache_dir());
  auto path = cache_debug_log_path();
  EXPECT_EQ(path, resolve_imap_cache_dir() / "debug.log");
  append_cache_debug_log(path, "[save-to-sent] OK: Sent");
  append_cache_debug_log(path, "[save-to-sent] ALL FAILED");
  EXPECT_EQ(slurp(path), "[save-to-sent] OK: Sent\n[save-to-sent] ALL FAILED\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(CacheDebugLog, StartsAgainAfterTheFileIsRemoved) {
  velto::test::TempHome home;
  home.apply();
  std::filesystem::create_directories(resolve_imap_cache_dir());
  auto path = cache_debug_log_path();
  append_cache_debug_log(path, "first");
  // remove() returns false when there was nothing to delete, so this also proves that the first
  // append made the file.
  ASSERT_TRUE(std::filesystem::remove(path));
  append_cache_debug_log(path, "second");
  EXPECT_EQ(slurp(path), "second\n");
  // The mode is checked again because this is a newly created file, not the one the first append
  // made.
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(CacheDebugLog, MissingFolderLosesTheLineQuietly) {
  velto::test::TempHome home;
  home.apply();
  auto path = cache_debug_log_path();
  ASSERT_FALSE(std::filesystem::exists(path.parent_path()));
  append_cache_debug_log(path, "[save-draft] GIVING UP: x");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));  // the folder is never created
}

TEST(ImapProtocolLog, FormatsTimeWithMilliseconds) {
  // Each number is smaller than its field, so all the zero padding shows: hours, minutes and
  // seconds get two digits, milliseconds three.
  EXPECT_EQ(format_imap_log_line("x", 9, 5, 3, 7), "[09:05:03.007] x\n");
  EXPECT_EQ(format_imap_log_line("[get_message] INBOX/4: SELECT", 23, 59, 59, 999),
            "[23:59:59.999] [get_message] INBOX/4: SELECT\n");
}

TEST(ImapProtocolLog, WritesToThePrivateTemporaryFolder) {
  velto::test::TempHome home;
  home.apply();
  auto path = imap_protocol_log_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "velto-all-imap.log");
  EXPECT_EQ(path->parent_path(), home.cache() / "velto-offline" / "tmp");
  imap_log_line("[get_message] INBOX/4: SELECT");
  imap_log_line("second");
  std::string text = slurp(*path);
  // The stamps come from the real clock, so only their shape is fixed. regex_match has to cover
  // the whole text, which also proves there are exactly two lines, in the order they were logged.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[get_message\] INBOX/4: SELECT\n)"
                                                R"(\[\d\d:\d\d:\d\d\.\d{3}\] second\n)")))
      << text;
  EXPECT_EQ(mode_of(*path), 0600u);
}

TEST(ImapProtocolLog, NeverHoldsCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the secret gives way to ***: the user name before it and text after it, such as " more"
  // or "&x=1", stay. The last two rows must come back unchanged; the final one mentions a login
  // and AUTHENTICATIONFAILED but carries no secret.
  const Case cases[] = {
      {"A0001 LOGIN \"joe\" \"s3cret\"", "A0001 LOGIN \"joe\" ***"},
      {"LOGIN joe s3cret", "LOGIN joe ***"},
      {"A0002 AUTHENTICATE XOAUTH2 dXNlcj1qb2UBYXV0aD1CZWFyZXIgdG9rAQE=", "A0002 AUTHENTICATE XOAUTH2 ***"},
      {"header Authorization: Bearer ya29.abc-def more", "header Authorization: Bearer *** more"},
      {"url ?access_token=abc&x=1", "url ?access_token=***&x=1"},
      {"password=hunter2 next", "password=*** next"},
      {"[get_message] INBOX/4: SELECT", "[get_message] INBOX/4: SELECT"},
      {"IMAP login: no response: [AUTHENTICATIONFAILED] Authentication failed.",
       "IMAP login: no response: [AUTHENTICATIONFAILED] Authentication failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_secrets(c.in), c.out) << c.in;

  velto::test::TempHome home;
  home.apply();
  // The table calls the masking function directly; this part checks that the line writer applies
  // it as well, on a path given by the caller.
  auto path = home.root() / "log.txt";
  imap_log_line_to(path, "A0001 LOGIN joe s3cret");
  EXPECT_EQ(slurp(path).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace velto::mail
