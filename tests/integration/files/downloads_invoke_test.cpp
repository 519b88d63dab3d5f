// The download commands through velto-invoke against the scripted HTTP/HTTPS
// peer (the child trusts the fixtures' CA through the SSL_CERT_FILE that
// http_peer_facts sets), with a fixture desktop for the files it opens.
#include <filesystem>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "integration/files/files_invoke.hpp"
#include "support/desktop_fixture.hpp"
#include "support/http_peer.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Scripts a response for each path on the peer, sends a command with the matching URL to the child
// process, and compares the reply text. What reached the server is read back from the peer, and
// what was opened from the desktop fixture's recorded launches. SetUp must have the peer's facts
// and the desktop's default applications ready before it starts the child, which gets its
// environment at that moment. Response headers are a list of name and value pairs, built with
// explicit arrays because a braced pair of strings could become a JSON object.
json header(const std::string& name, const std::string& value) {
  return json::array({json::array({name, value})});
}

class DownloadsInvokeTest : public FilesInvokeTest {
 protected:
  void SetUp() override {
    // Comes before start(), since the child has to inherit the certificate setting made here. A
    // fatal failure in SetUp keeps the test body from running.
    auto facts = http_peer_facts();
    ASSERT_TRUE(facts) << facts.error().message;
    peer_.emplace(*facts, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // One viewer handles the five types below. "%f" hands it a single file path, hence the single
    // argument expected of a launch.
    desktop_.add_entry(desktop_.user_apps(), "test-viewer.desktop", desktop_.handler_body("Viewer", "viewer", "%f"));
    std::map<std::string, std::string> defaults;
    for (const char* type : {"text/html", "application/pdf", "application/octet-stream", "text/plain", "image/gif"})
      defaults[type] = "test-viewer.desktop";
    desktop_.set_defaults(defaults);
    start(desktop_.env());
  }

  // A fatal assertion leaves only this helper; the calling test carries on with the failure
  // recorded.
  void route(std::string_view path, const json& responses) {
    auto ok = peer_->route(path, responses);
    ASSERT_TRUE(ok) << ok.error().message;
  }
  // A function that returns a value can't use ASSERT, so an error is recorded and an empty list
  // returned. A loop over the result needs its own check that there is something in it.
  std::vector<ReceivedRequest> received() {
    auto r = peer_->received();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<ReceivedRequest>{};
  }
  fs::path view_files() const { return home_.cache() / "velto-offline" / "tmp" / "velto" / "ViewFiles"; }
  // A null program leaves the choice to the default applications set in SetUp.
  std::string open_download(const std::string& url, const std::string& filename, const std::string& mime) {
    return call("download_and_open", {{"url", url}, {"filename", filename}, {"mimeType", mime}, {"program", nullptr}});
  }

  // home_ belongs to the base class and is therefore constructed before this member uses it.
  DesktopFixture desktop_{home_};
  // Optional because the peer needs facts that are first available in SetUp.
  std::optional<HttpPeer> peer_;
};

TEST_F(DownloadsInvokeTest, Base64Bodies) {
  // The length is given because the body starts with a zero byte, at which a plain C string would
  // end: 00, FF, a space and "bytes" make 8. Base64 carries these bytes through the JSON script.
  route("/body", json::array({{{"status", 200}, {"body_b64", base64::encode(std::string("\x00\xff bytes", 8))}}}));
  route("/empty", json::array({{{"status", 200}, {"body", ""}}}));
  route("/missing", json::array({{{"status", 404}, {"body", "<html>no such part</html>"}}}));
  EXPECT_EQ(call("download_file_base64", {{"url", peer_->http_url("/body")}}),
            quoted(base64::encode(std::string("\x00\xff bytes", 8))));
  EXPECT_EQ(call("download_file_base64", {{"url", peer_->https_url("/body")}}),
            quoted(base64::encode(std::string("\x00\xff bytes", 8))));
  // An empty body is a success with an empty string, not an error.
  EXPECT_EQ(call("download_file_base64", {{"url", peer_->https_url("/empty")}}), R"("")");
  // Any status: the page reads an error page as data.
  EXPECT_EQ(call("download_file_base64", {{"url", peer_->http_url("/missing")}}),
            quoted(base64::encode("<html>no such part</html>")));
  // Accept is the only header of ours: no user agent, cookie or encoding.
  auto got = received();
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(got.empty());
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "GET");
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(r.header("Accept"), nullptr);
    EXPECT_EQ(*r.header("Accept"), "*/*");
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
    }
  }
}

TEST_F(DownloadsInvokeTest, RedirectsAndSchemes) {
  // /hop1 → /hop2 → … → /hop11 → /end: eleven redirects from /hop1, ten from /hop2.
  for (int i = 1; i <= 11; ++i) {
    const std::string next = i == 11 ? "/end" : "/hop" + std::to_string(i + 1);
    // The Location has no scheme or host, so the client must resolve it against the current URL.
    route("/hop" + std::to_string(i),
          json::array({{{"status", 302}, {"headers", header("Location", peer_->prefix() + next)}}}));
  }
  route("/end", json::array({{{"status", 200}, {"body", "arrived"}}}));
  route("/to-file", json::array({{{"status", 302}, {"headers", header("Location", "file:///etc/passwd")}}}));
  // The limit from both sides: ten redirects still arrive, the eleventh is refused.
  EXPECT_EQ(call("download_file_base64", {{"url", peer_->http_url("/hop2")}}), quoted(base64::encode("arrived")));
  const std::string eleven = call("download_file_base64", {{"url", peer_->http_url("/hop1")}});
  EXPECT_TRUE(eleven.starts_with("ERR:error following redirect for url (")) << eleven;
  // A web address may not redirect to a local file. The refusal comes while following the
  // redirect, whereas the direct file URL below fails when the request is built, hence the
  // different texts.
  const std::string to_file = call("download_file_base64", {{"url", peer_->http_url("/to-file")}});
  EXPECT_TRUE(to_file.starts_with("ERR:error following redirect for url (")) << to_file;
  const std::string file = call("download_file_base64", {{"url", "file:///etc/passwd"}});
  EXPECT_TRUE(file.starts_with("ERR:builder error")) << file;
}

TEST_F(DownloadsInvokeTest, WithoutADisplayTheSaveDialogsAnswerEmpty) {
  // The path is scripted so that a request, if one were sent, would be answered and show up in
  // received().
  route("/doc", json::array({{{"status", 200}, {"body", "x"}}}));
  EXPECT_EQ(call("download_to_disk", {{"url", peer_->http_url("/doc")}, {"suggestedFilename", "doc.txt"}}), R"("")");
  EXPECT_EQ(call("save_bytes_to_disk", {{"base64Data", "eA=="}, {"suggestedFilename", "doc.txt"}}), R"("")");
  EXPECT_TRUE(received().empty());
}

TEST_F(DownloadsInvokeTest, OpenedDownloadsAreChecked) {
  // The odd capitals test the case folding: the error text below quotes the type in lower case.
  route("/page", json::array({{{"status", 200}, {"headers", header("Content-Type", "Text/HTML; Charset=UTF-8")},
                               {"body", "<html>login</html>"}}}));
  route("/xhtml", json::array({{{"status", 200}, {"headers", header("Content-Type", "application/xhtml+xml")},
                                {"body", "<html/>"}}}));
  // No Content-Type is scripted here, so the URL's ending alone marks this as a PDF request,
  // whatever its case.
  route("/scan.PDF", json::array({{{"status", 200}, {"body", "GIF89a\x01\x02"}}}));
  route("/scan.pdf", json::array({{{"status", 200}, {"body", "GIF89a"}}}));
  // One byte short of the "%PDF-" that /whole sends, and that is enough for a refusal.
  route("/short", json::array({{{"status", 200}, {"body", "%PDF"}}}));
  route("/whole",
        json::array({{{"status", 200}, {"headers", header("Content-Type", "application/pdf")}, {"body", "%PDF-"}}}));
  route("/gone", json::array({{{"status", 404}, {"body", "no"}}}));
  const std::string html_tail = " \u2014 likely dead session or wrong URL";
  const std::string pdf_tail = " \u2014 likely wrong URL / dead session / hierarchical partId encoding mismatch";
  // The requested type must be text/html by itself, in any case; with a charset added it no longer
  // counts as asking for HTML. A PDF is expected when that type is requested or the URL ends in
  // .pdf, so "/scan.pdf?download=1" with a general type lets a GIF through. In the message, bytes
  // 01 and 02 appear as dots.
  const struct {
    std::string path;
    std::string mime;
    std::string filename;
    std::string error;  // "" when the file is opened
  } cases[] = {
      {"/page", "application/octet-stream", "a.bin",
       "server returned HTML (Content-Type: text/html; charset=utf-8) for non-HTML URL " + peer_->http_url("/page") +
           html_tail},
      {"/page", "TEXT/HTML", "page.html", ""},
      {"/page", "text/html; charset=utf-8", "b.html",
       "server returned HTML (Content-Type: text/html; charset=utf-8) for non-HTML URL " + peer_->http_url("/page") +
           html_tail},
      {"/xhtml", "application/pdf", "c.pdf",
       "server returned HTML (Content-Type: application/xhtml+xml) for non-HTML URL " + peer_->http_url("/xhtml") +
           html_tail},
      {"/scan.PDF", "application/octet-stream", "d.bin",
       "server returned non-PDF content for PDF request (first bytes: GIF89a..) url=" + peer_->http_url("/scan.PDF") +
           pdf_tail},
      {"/scan.pdf?download=1", "application/octet-stream", "scan.gif", ""},
      {"/short", "application/pdf", "e.pdf",
       "server returned non-PDF content for PDF request (first bytes: %PDF) url=" + peer_->http_url("/short") +
           pdf_tail},
      {"/whole", "application/pdf", "whole.pdf", ""},
      {"/gone", "application/pdf", "f.pdf", "HTTP 404 from " + peer_->http_url("/gone")},
  };
  for (const auto& c : cases) {
    const std::string reply = open_download(peer_->http_url(c.path), c.filename, c.mime);
    if (c.error.empty()) {
      EXPECT_EQ(reply, quoted(view_files() / c.filename)) << c.path << " " << c.mime;
      // Takes the launch off the record, so that the check after the loop sees just the launches
      // nobody expected.
      auto launch = desktop_.next_launch();
      ASSERT_TRUE(launch) << c.path;
      EXPECT_EQ(launch->args, (std::vector<std::string>{(view_files() / c.filename).string()}));
    } else {
      EXPECT_EQ(reply, "ERR:" + c.error) << c.path << " " << c.mime;
      // File names differ from row to row, so this can't be confused by a file an earlier row
      // opened.
      EXPECT_FALSE(fs::exists(view_files() / c.filename)) << c.filename;
    }
  }
  // The refused rows must not have started the viewer either.
  EXPECT_FALSE(desktop_.has_pending_launch());
}

TEST_F(DownloadsInvokeTest, TheDiagnosticLineMasksTheSession) {
  route("/web/Session/77-secret/part.pdf",
        json::array({{{"status", 200},
                      {"headers", header("Content-Type", "application/pdf")},
                      {"body", "%PDF-1.7\n"}}}));
  // The session id stands in the path and again in the query, and both must be kept out of the
  // log.
  const std::string url = peer_->https_url("/web/Session/77-secret/part.pdf") + "?sid=77-secret";
  ASSERT_EQ(open_download(url, "part.pdf", "application/pdf"), quoted(view_files() / "part.pdf"));
  ASSERT_TRUE(desktop_.next_launch());
  const std::string err = stderr_text();
  // In the logged URL an ellipsis replaces the path segment after Session, and the query is gone
  // altogether.
  const std::string expected_url = "https://" + peer_->facts().host + ":" + std::to_string(peer_->facts().tls_port) +
                                   peer_->prefix() + "/web/Session/\u2026/part.pdf";
  // The body is 9 bytes with its newline; the first 8 in hex are "%PDF-1.7".
  EXPECT_NE(err.find("[download_and_open] 9 bytes url=" + expected_url +
                     " ct=application/pdf first8=[25, 50, 44, 46, 2d, 31, 2e, 37]\n"),
            std::string::npos)
      << err;
  // Searches the whole error output, not just the line above.
  EXPECT_EQ(err.find("77-secret"), std::string::npos) << err;
}

}  // namespace
}  // namespace velto::test
