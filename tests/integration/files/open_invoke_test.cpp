// Opening links and files through velto-invoke with the real GIO launcher and
// a fixture desktop whose handlers report each launch with its arguments.
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "integration/files/files_invoke.hpp"
#include "support/desktop_fixture.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every test gets a throwaway home holding a web, a mail and a viewer handler, with velto-invoke
// running against that desktop. A test sends a command with call() and then takes the handler's
// report from desktop_.next_launch(): the reply says what the program claims, the report what was
// really started and with which arguments.
class OpenInvokeTest : public FilesInvokeTest {
 protected:
  void SetUp() override {
    web_ = desktop_.add_entry(desktop_.user_apps(), "test-web.desktop", desktop_.handler_body("Web", "web", "%u"));
    desktop_.add_entry(desktop_.user_apps(), "test-mail.desktop", desktop_.handler_body("Mail", "mail", "%u"));
    viewer_ = desktop_.add_entry(desktop_.system_apps(), "test-viewer.desktop",
                                 desktop_.handler_body("Viewer", "viewer", "%f"));
    // Neither application/pdf nor tel has a default here, so the PDF cases reach a handler through
    // the program they name, and the tel case finds none.
    desktop_.set_defaults({{"x-scheme-handler/https", "test-web.desktop"},
                           {"x-scheme-handler/http", "test-web.desktop"},
                           {"x-scheme-handler/mailto", "test-mail.desktop"},
                           {"text/plain", "test-viewer.desktop"},
                           {"application/x-shellscript", "test-viewer.desktop"},
                           {"application/octet-stream", "test-viewer.desktop"}});
    // Comes last, so that the entries and defaults are in place before velto-invoke starts.
    start(desktop_.env());
  }

  fs::path view_files() const { return home_.cache() / "velto-offline" / "tmp" / "velto" / "ViewFiles"; }

  // Built from home_, which exists by then because base class members are constructed before those
  // of the derived class.
  DesktopFixture desktop_{home_};
  fs::path web_, viewer_;
};

TEST_F(OpenInvokeTest, LinksArriveAsOneUnchangedArgument) {
  // The first link holds a space, both kinds of quotes, a semicolon, $HOME, backquotes and a pipe,
  // so a shell anywhere on the way would split or expand it. The second has an upper-case scheme,
  // which must be accepted and still arrive as typed.
  const std::string links[] = {
      "https://example.org/a b?q=\"x\"&y='1';echo $HOME `id` |cat",
      "HTTP://example.org/%20;&&",
  };
  for (const std::string& url : links) {
    ASSERT_EQ(call("open_url", {{"url", url}}), quoted("opened")) << url;
    auto launch = desktop_.next_launch();
    ASSERT_TRUE(launch) << url;
    EXPECT_EQ(launch->handler, "web");
    EXPECT_EQ(launch->args, (std::vector<std::string>{url}));
  }
  ASSERT_EQ(call("open_url", {{"url", "mailto:ana@example.org?subject=Hi there"}}), quoted("opened"));
  auto mail = desktop_.next_launch();
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->handler, "mail");
  EXPECT_EQ(mail->args, (std::vector<std::string>{"mailto:ana@example.org?subject=Hi there"}));
}

TEST_F(OpenInvokeTest, OtherLinksAreRefusedBeforeAnythingIsHandedOver) {
  const fs::path doc = home_.root() / "doc.txt";
  std::ofstream(doc) << "text";
  // The file exists, so it is the kind of link that gets refused and not a missing target. The
  // last entry is the bare path with no scheme at all.
  for (const std::string& url : {"file://" + doc.string(), std::string("javascript:alert(1)"), doc.string()}) {
    EXPECT_EQ(call("open_url", {{"url", url}}), "ERR:open failed: only http, https, mailto and tel links are opened");
  }
  // tel passes the rule but nothing handles it here.
  const std::string tel = call("open_url", {{"url", "tel:+15551234"}});
  // The prefix is 17 characters long, so a longer reply carries some reason after it; the wording
  // is left open.
  EXPECT_TRUE(tel.starts_with("ERR:open failed: ") && tel.size() > 17) << tel;
  // Checked once at the end, this covers the refused links and the tel link together.
  EXPECT_FALSE(desktop_.has_pending_launch());
}

TEST_F(OpenInvokeTest, SaveToTempOpensWithTheDefaultProgram) {
  const std::string reply = call("save_to_temp_and_open", {{"base64Data", "aGVsbG8="},
                                                           {"filename", "notes: day 1?.txt"},
                                                           {"mimeType", "text/plain"},
                                                           {"program", nullptr}});
  // The colon and the question mark each become a dash, while the spaces and the dot stay.
  const fs::path file = view_files() / "notes- day 1-.txt";
  ASSERT_EQ(reply, quoted(file));
  EXPECT_EQ(read_file(file), "hello");
  auto launch = desktop_.next_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->handler, "viewer");
  EXPECT_EQ(launch->args, (std::vector<std::string>{file.string()}));
  EXPECT_EQ(stderr_text().find("[files]"), std::string::npos);
}

TEST_F(OpenInvokeTest, APageCannotStartAProgramOfItsChoice) {
  // A script as the file and a shell as the program: the shell is never
  // started, the file goes to the default program instead.
  const fs::path marker = home_.root() / "marker";
  // Running the script would create the marker, so the marker's absence shows that no shell ran
  // it.
  const std::string script = "touch '" + marker.string() + "'\n";
  const std::string reply = call("save_to_temp_and_open", {{"base64Data", base64::encode(script)},
                                                           {"filename", "run.sh"},
                                                           {"mimeType", "application/x-sh"},
                                                           {"program", "/bin/sh"}});
  const fs::path file = view_files() / "run.sh";
  ASSERT_EQ(reply, quoted(file));
  auto launch = desktop_.next_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->handler, "viewer");
  EXPECT_EQ(launch->args, (std::vector<std::string>{file.string()}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(stderr_text().find("[files] Spawn failed for program /bin/sh (resolved None): not an installed or chosen "
                               "program \u2014 falling back to system open\n"),
            std::string::npos)
      << stderr_text();
}

TEST_F(OpenInvokeTest, InstalledProgramsAndBrowsersReceiveTheFile) {
  // Added after velto-invoke has started, hence the refresh in the listing that follows.
  desktop_.add_entry(desktop_.user_apps(), "chromium.desktop", desktop_.handler_body("Chromium", "chromium", "%U"));
  json programs = json::parse(call("list_installed_programs", {{"refresh", true}}));
  ASSERT_TRUE(programs.is_array());
  std::vector<std::string> labels;
  for (const auto& p : programs) labels.push_back(p["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"Chromium", "Mail", "Viewer", "Web"}));
  // The labels are expected in alphabetical order, so index 2 is the viewer. Its id is the path of
  // its desktop file, the same value that is passed as program below.
  EXPECT_EQ(programs[2]["id"], viewer_.string());
  EXPECT_EQ(programs[2]["source"], "xdg-system");

  // A program can be named by its desktop file path, as in the listing's ids, or by the short name
  // chrome, which must find chromium.desktop.
  const struct {
    std::string program;
    std::string handler;
  } cases[] = {{viewer_.string(), "viewer"}, {web_.string(), "web"}, {"chrome", "chromium"}};
  for (const auto& c : cases) {
    // The same file name is used three times and the reply must give the same path each time, so
    // an earlier copy does not lead to a numbered name.
    const std::string reply = call("save_to_temp_and_open", {{"base64Data", "UERG"},
                                                             {"filename", "doc.pdf"},
                                                             {"mimeType", "application/pdf"},
                                                             {"program", c.program}});
    ASSERT_EQ(reply, quoted(view_files() / "doc.pdf")) << c.program;
    auto launch = desktop_.next_launch();
    ASSERT_TRUE(launch) << c.program;
    EXPECT_EQ(launch->handler, c.handler);
    ASSERT_EQ(launch->args.size(), 1u) << c.program;
    // %f gives the path, %u and %U a file URI.
    const std::string& got = launch->args[0];
    EXPECT_TRUE(got == (view_files() / "doc.pdf").string() || got == "file://" + (view_files() / "doc.pdf").string())
        << got;
  }
  EXPECT_EQ(stderr_text().find("Spawn failed"), std::string::npos) << stderr_text();
}

}  // namespace
}  // namespace velto::test
