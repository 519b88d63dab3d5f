// View files: their names, the checks of download_and_open, and the program
// gate, which decides what is started on a written file (a fake launcher
// records it; desktop entries come from a fixture desktop).
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "files/programs.hpp"
#include "files/view_files.hpp"
#include "support/desktop_fixture.hpp"
#include "support/temp_home.hpp"
#include "unit/files/fake_desktop.hpp"

namespace velto::files {
namespace {

namespace fs = std::filesystem;

// Each forbidden or control character becomes one dash, so the four in the first case give four
// dashes. Blankness is judged on the replaced name: an ideographic space with a tab ends as a
// space and a dash, and so is not swapped for "attachment.bin".
TEST(ViewFileName, ReplacedCharactersAndBlankNames) {
  // The third name is built with an explicit length of 12, because a plain C string would end at
  // its NUL. Its U+0085 takes two bytes in UTF-8 but yields a single dash.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c:d?.txt", "a-b-c-d-.txt"},
      {"q\"*<>|.pdf", "q-----.pdf"},
      {std::string("nul\0tab\tdel\x7f", 12) + "c1\xC2\x85.txt", "nul-tab-del-c1-.txt"},
      {"", "attachment.bin"},
      {"   ", "attachment.bin"},
      {"\xE3\x80\x80 ", "attachment.bin"},  // ideographic space and space
      {"\xE3\x80\x80\t", "\xE3\x80\x80-"},    // a tab is a control character, not left blank
      {" report .doc ", " report .doc "},    // kept untrimmed
      {"Résumé 履歴書.pdf", "Résumé 履歴書.pdf"},
      {".", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(view_file_name(in), out) << in;
}

// A missing header and one with a byte outside ASCII both come out as "", which check_not_html
// below lets through. A tab is accepted although it is not printable.
TEST(DownloadChecks, ReceivedTypeIsPrintableAsciiLowerCased) {
  EXPECT_EQ(received_type(std::nullopt), "");
  EXPECT_EQ(received_type("Text/HTML; Charset=UTF-8"), "text/html; charset=utf-8");
  EXPECT_EQ(received_type("application/pdf;\tname=x"), "application/pdf;\tname=x");
  EXPECT_EQ(received_type("text/plain; name=\xC3\xA9"), "");
}

TEST(DownloadChecks, HtmlForANonHtmlRequest) {
  struct Case {
    const char* asked;
    const char* received;
    bool passes;
  };
  // The two sides are matched differently. The received type may carry parameters and still count
  // as HTML, while the asked type must be exactly an HTML type, letter case aside. So asking for
  // "text/html; charset=utf-8" does not excuse an HTML reply.
  const Case cases[] = {
      {"application/octet-stream", "text/html; charset=utf-8", false},
      {"application/pdf", "application/xhtml+xml", false},
      {"TEXT/HTML", "text/html", true},
      {"application/XHTML+xml", "application/xhtml+xml", true},
      {"text/html; charset=utf-8", "text/html", false},  // only the whole value counts
      {"application/pdf", "application/pdf", true},
      {"application/pdf", "", true},
  };
  for (const Case& c : cases) {
    auto r = check_not_html(c.asked, c.received, "https://h/x");
    EXPECT_EQ(r.has_value(), c.passes) << c.asked << " / " << c.received;
  }
  auto r = check_not_html("application/octet-stream", "text/html; charset=utf-8", "https://h/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "server returned HTML (Content-Type: text/html; charset=utf-8) for non-HTML URL https://h/x \u2014 likely "
            "dead session or wrong URL");
}

TEST(DownloadChecks, PdfBodies) {
  struct Case {
    const char* asked;
    const char* url;
    std::string body;
    bool passes;
  };
  // Either the asked type or the address can make this a PDF request. The type may have parameters
  // and any letter case; the address must end in ".pdf", so "a.pdf?download=1" does not count and
  // its GIF body passes. A PDF request needs all five bytes of "%PDF-" at the start of the body,
  // which is why "%PDF" fails.
  const Case cases[] = {
      {"application/pdf", "https://h/part", "%PDF", false},
      {"application/pdf", "https://h/part", "%PDF-", true},
      {"application/PDF; name=a.pdf", "https://h/part", "<html>", false},
      {"application/octet-stream", "https://h/A.PDF", "GIF89a", false},
      {"application/octet-stream", "https://h/a.pdf?download=1", "GIF89a", true},
      {"image/png", "https://h/a.png", "\x89PNG", true},
  };
  for (const Case& c : cases) EXPECT_EQ(check_pdf(c.asked, c.url, c.body).has_value(), c.passes) << c.asked << c.url;
  // The message quotes 60 bytes at most, with control characters shown as dots: 9 for "<!DOCTYPE",
  // 2 dots for \x01 and the line feed, then 49 of the 70 "z".
  auto r = check_pdf("application/pdf", "https://h/p", std::string("<!DOCTYPE\x01\n") + std::string(70, 'z'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "server returned non-PDF content for PDF request (first bytes: <!DOCTYPE.." +
                                   std::string(49, 'z') +
                                   ") url=https://h/p \u2014 likely wrong URL / dead session / hierarchical partId "
                                   "encoding mismatch");
}

// Error texts go to the page and the log: an address there loses its
// credentials, query and session segment, as in the diagnostic line.
TEST(DownloadChecks, ErrorTextsMaskTheAddress) {
  // Carries every part that must vanish: "me:pw@" before the host, "abc123" after "Session", then
  // the query and the fragment. The host, the word "Session" and the file name stay, so the text
  // still tells which request failed.
  const std::string secret = "https://me:pw@h/Session/abc123/a.pdf?token=t#f";
  auto html = check_not_html("application/pdf", "text/html", secret);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message,
            "server returned HTML (Content-Type: text/html) for non-HTML URL https://h/Session/\u2026/a.pdf \u2014 "
            "likely dead session or wrong URL");
  auto pdf = check_pdf("application/pdf", secret, "GIF89a");
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message,
            "server returned non-PDF content for PDF request (first bytes: GIF89a) url=https://h/Session/\u2026/a.pdf "
            "\u2014 likely wrong URL / dead session / hierarchical partId encoding mismatch");
  // Text that does not parse as an address is replaced whole, as there is no telling which part of
  // it to mask.
  EXPECT_EQ(shown_address("not an address"), "(address not shown)");
}

TEST(DownloadChecks, TheDiagnosticLine) {
  // The address is printed as passed in, already masked here. Of the ten body bytes only the first
  // eight appear, in hex: 25 50 44 46 is "%PDF", and the line feed and \x01 fall off the end.
  EXPECT_EQ(download_line(10, "https://h/Session/\u2026/x", "application/pdf", "%PDF-1.7\n\x01"),
            "[download_and_open] 10 bytes url=https://h/Session/\u2026/x ct=application/pdf "
            "first8=[25, 50, 44, 46, 2d, 31, 2e, 37]\n");
  EXPECT_EQ(download_line(0, "u", "", ""), "[download_and_open] 0 bytes url=u ct= first8=[]\n");
}

// Sets up a desktop where each browser name has a different outcome, with a fake launcher in place
// of the real one, so that no program is started. Tests call open_with_program and then check
// three things together: what the launcher was asked, the returned error and the text on stderr.
class ProgramGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    desktop_.apply();
    // Browsers: chromium (user), a hidden firefox in the user folder and
    // firefox-esr in the system folder.
    chromium_ = desktop_.add_entry(desktop_.user_apps(), "chromium.desktop",
                                   desktop_.handler_body("Chromium", "chromium", "%U"));
    // Hides the system firefox.desktop added below, which has the same id. That leaves firefox-esr
    // as the entry to answer for "firefox".
    desktop_.add_entry(desktop_.user_apps(), "firefox.desktop", "Type=Application\nName=Firefox\nHidden=true\n");
    firefox_esr_ = desktop_.add_entry(desktop_.system_apps(), "firefox-esr.desktop",
                                      desktop_.handler_body("Firefox ESR", "firefox-esr", "%u"));
    desktop_.add_entry(desktop_.system_apps(), "firefox.desktop", desktop_.handler_body("Firefox", "firefox", "%u"));
    viewer_ =
        desktop_.add_entry(desktop_.user_apps(), "viewer.desktop", desktop_.handler_body("Viewer", "viewer", "%f"));
    (void)list_installed_programs(true);
    // Only a path: the tests that use it never create the file, because the fake launcher merely
    // records it.
    file_ = home_.root() / "view.txt";
  }

  struct Outcome {
    std::vector<test::FakeLauncher::Call> calls;
    std::string error;  // "" on success
    std::string stderr_text;
  };
  // The calls returned are all those since the launcher was last cleared, not just the ones made
  // by this open.
  Outcome open(const std::optional<std::string>& program, bool announce = false) {
    testing::internal::CaptureStderr();
    auto r = open_with_program(file_, program, announce);
    Outcome out{launcher_.calls(), r ? "" : r.error().message, testing::internal::GetCapturedStderr()};
    return out;
  }

  test::TempHome home_;
  test::DesktopFixture desktop_{home_};
  test::FakeLauncher launcher_;
  fs::path chromium_, firefox_esr_, viewer_, file_;
};

TEST_F(ProgramGateTest, WhatEachProgramChoiceStarts) {
  const std::string fallback_tail = " \u2014 falling back to system open\n";
  remember_chosen_program("/usr/bin/env");
  // Lies outside both applications folders, so no scan lists it. Only the choice remembered on the
  // next line lets it through.
  const fs::path chosen_entry =
      desktop_.add_entry(home_.root(), "picked.desktop", desktop_.handler_body("Picked", "picked", "%f"));
  remember_chosen_program(chosen_entry);
  struct Case {
    std::optional<std::string> program;
    std::string kind;
    std::string what;
    bool refused;  // the "Spawn failed" line and the default program
  };
  // The names are matched exactly: "system" asks for the default program, while "System" is taken
  // as an unknown program and refused. A remembered choice is started according to its kind, a
  // desktop entry as an entry and any other file by spawning it.
  const Case cases[] = {
      {std::nullopt, "default", file_.string(), false},
      {"system", "default", file_.string(), false},
      {"System", "default", file_.string(), true},
      {"chrome", "entry", chromium_.string(), false},
      {"firefox", "entry", firefox_esr_.string(), false},  // the user hid firefox
      {"msedge", "default", file_.string(), true},
      {viewer_.string(), "entry", viewer_.string(), false},
      {"/usr/bin/env", "spawn", "/usr/bin/env", false},
      {chosen_entry.string(), "entry", chosen_entry.string(), false},
      {"/bin/sh", "default", file_.string(), true},
      {"sh", "default", file_.string(), true},  // no PATH search
      {(desktop_.user_apps() / "firefox.desktop").string(), "default", file_.string(), true},  // hidden: not listed
  };
  for (const Case& c : cases) {
    launcher_.clear();
    testing::internal::CaptureStderr();
    auto r = open_with_program(file_, c.program, false);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string name = c.program.value_or("(none)");
    // A refusal is not an error to the caller, since the default program still opens the file;
    // only the line on stderr tells of it.
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    auto calls = launcher_.calls();
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_EQ(calls[0].kind, c.kind) << name;
    EXPECT_EQ(calls[0].what, c.what) << name;
    // For the default program the file is itself the target, already checked in `what`, and the
    // fake leaves `file` empty.
    if (c.kind != "default") {
      EXPECT_EQ(calls[0].file, file_.string()) << name;
    }
    if (c.refused) {
      EXPECT_EQ(err, "[files] Spawn failed for program " + name +
                         " (resolved None): not an installed or chosen program" + fallback_tail)
          << name;
    } else {
      EXPECT_EQ(err, "") << name;
    }
  }
}

TEST_F(ProgramGateTest, AnnouncementAndAFailedStart) {
  launcher_.failing = {"entry"};
  Outcome o = open("chrome", true);
  ASSERT_EQ(o.error, "");
  // The fake records a call before failing it, so both the refused entry and the fallback appear.
  ASSERT_EQ(o.calls.size(), 2u);
  EXPECT_EQ(o.calls[0].kind, "entry");
  EXPECT_EQ(o.calls[1].kind, "default");
  const std::string shown = "Some(\"" + chromium_.string() + "\")";
  EXPECT_EQ(o.stderr_text, "[files] spawn program=chrome resolved=" + shown + " file=" + file_.string() +
                               "\n[files] Spawn failed for program chrome (resolved " + shown +
                               "): refused by the fake \u2014 falling back to system open\n");

  // Only a browser name is looked up: a path, even an installed entry's, is
  // shown unresolved and started as sent.
  launcher_.clear();
  launcher_.failing.clear();
  o = open(viewer_.string(), true);
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.calls.size(), 1u);
  EXPECT_EQ(o.calls[0].kind, "entry");
  EXPECT_EQ(o.calls[0].what, viewer_.string());
  EXPECT_EQ(o.stderr_text,
            "[files] spawn program=" + viewer_.string() + " resolved=None file=" + file_.string() + "\n");
}

TEST_F(ProgramGateTest, DefaultProgramFailure) {
  // With the default program failing there is nothing left to fall back on, so its error reaches
  // the caller, both when it was the first choice and when /bin/sh was refused before it.
  launcher_.failing = {"default"};
  EXPECT_EQ(open(std::nullopt).error, "open failed: refused by the fake");
  EXPECT_EQ(open("/bin/sh").error, "open failed: refused by the fake");
}

TEST_F(ProgramGateTest, SaveToTempAndOpenWritesAPrivateFile) {
  auto path = save_to_temp_and_open("aGk=", "a/b\\c:d?.txt", std::nullopt);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(path->filename(), "a-b-c-d-.txt");
  EXPECT_EQ(path->parent_path(), home_.cache() / "velto-offline" / "tmp" / "velto" / "ViewFiles");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits. Read and write for the owner alone must remain, whatever
  // the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 2);

  // The decoder's text alone, and nothing written.
  const std::pair<const char*, const char*> bad[] = {
      {"aGk", "Invalid padding"},
      {"aG\nk=", "Invalid symbol 10, offset 2."},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"a", "Invalid input length: 1"},
  };
  // In "aGl=" the letter "l" stands for 37, binary 100101. Two output bytes use only its upper
  // four bits, so the low two must be zero, as they are in "k" (36). A lone "a" carries six bits,
  // too few for one byte.
  for (const auto& [data, text] : bad) {
    auto r = save_to_temp_and_open(data, "bad.bin", std::nullopt);
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error().message, text);
  }
  // Decoding comes before any write, so a failure leaves not even an empty file.
  EXPECT_FALSE(fs::exists(path->parent_path() / "bad.bin"));
  // "." names the folder itself: the write fails and nothing leaves the folder.
  auto dot = save_to_temp_and_open("aGk=", ".", std::nullopt);
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace velto::files
