// Message retrieval end to end: velto-invoke against the real Dovecot, the
// message corpus appended by a second client into a mailbox of each test's
// own. Replies are compared as the page receives them, byte for byte.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "integration/mail_read/read_client.hpp"
#include "mail/account_cache.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "records/message.hpp"
#include "support/account_row.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

// The corpus in append order: UIDs 1.. in a fresh mailbox.
const std::vector<std::string> kCorpus = {
    "alternative-in-mixed.eml", "name-and-filename.eml", "encoded-filenames.eml", "inline-images.eml",
    "forwarded.eml",            "html-only.eml",         "two-text-bodies.eml",   "encodings.eml",
    "charsets.eml",             "truncated.eml",         "no-blank-line.eml",     "plain.eml",
};

// The id under which the account row is stored and which the commands name. The tests use "nobody"
// for an account that has no row.
constexpr const char* kAccount = "dv1";

// Gives a test its own mailbox holding the corpus, its own home and its own velto-invoke process,
// so flags, cache and log carry over from no other test. Expected replies are written with
// placeholders, because the mailbox name and the UIDs are known only at run time.
class ReadInvoke : public ::testing::Test {
 protected:
  // The order matters: account() reads facts_, the row needs the server's port, and the row is
  // stored before the program starts. An ASSERT that fails here makes gtest skip the test body, so
  // a test can rely on uid_ being filled.
  void SetUp() override {
    auto facts = dovecot_facts();
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    facts_ = *facts;
    // Process id and test name keep the name unique among tests and among runs going on at the
    // same time. It has to be unused, because fill_mailbox is called without recreate and then
    // fails if the server refuses to create the mailbox.
    mailbox_ = fmt::format("read-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::vector<std::string> messages;
    for (const std::string& name : kCorpus) messages.push_back(read_fixture(name));
    auto uids = fill_mailbox(facts_, mailbox_, messages);
    ASSERT_TRUE(uids.has_value()) << uids.error().message;
    // fill_mailbox returns the UIDs in the order of its messages, so index i is the same message
    // in both lists. They are kept as text because the commands take the uid as a string.
    for (std::size_t i = 0; i < kCorpus.size(); ++i) uid_[kCorpus[i]] = std::to_string((*uids)[i]);
    ASSERT_TRUE(store_account_row(home_, account(facts_.port)));
    start();
  }

  // The port is a parameter so that a test can store the same account, with the same id and login,
  // at an address where no server answers.
  records::AccountConfig account(std::uint16_t port) const {
    records::AccountConfig c;
    c.id = kAccount;
    c.name = "Dovecot";
    c.email = "user@example.org";
    c.imap_host = facts_.host;
    c.imap_port = port;
    c.username = facts_.user;
    c.password = facts_.password;
    return c;
  }

  // Also used in the middle of a test to restart the program over the same home, so that it works
  // with what the earlier process left there. A failing ASSERT leaves only this function, not the
  // caller.
  void start() {
    // Ends the old driver before the new one is built. The assignment alone would construct the
    // new one first, and two programs would share the home for a moment.
    driver_.reset();
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  // Turns a missing reply into an ordinary one with the error "<no reply>", so the tests compare
  // texts and need not handle an empty result. The wait is limited to 60 seconds per command.
  InvokeDriver::Reply call(std::string_view cmd, const json& args) {
    auto reply = driver_->call(cmd, args, std::chrono::milliseconds(60'000));
    if (!reply) {
      InvokeDriver::Reply none;
      none.err = "<no reply>";
      return none;
    }
    return *reply;
  }

  InvokeDriver::Reply get_message(const std::string& uid) {
    return call("imap_get_message", {{"accountId", kAccount}, {"mailbox", mailbox_}, {"uid", uid}});
  }

  // The part is passed on as given, so a test can send a number, "raw" or a text that must be
  // refused.
  InvokeDriver::Reply get_attachment(const std::string& uid, const std::string& part) {
    return call("imap_get_attachment",
                {{"accountId", kAccount}, {"mailbox", mailbox_}, {"uid", uid}, {"partId", part}});
  }

  // Fills the placeholders %MB% and %UID% with this run's mailbox and the UID of `file`. A file
  // name outside the corpus makes at() throw.
  std::string expected(std::string text, const std::string& file) const {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"%MB%", mailbox_},
                                     std::pair<std::string, std::string>{"%UID%", uid_.at(file)}}) {
      // The search goes on behind the inserted value, so a value that contained its own key could
      // not loop forever. With UID 12 and the key at position p, five characters become two and
      // the next search starts at p + 2.
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    }
    return text;
  }

  // Returns the whole log, with the lines of every command written so far; a test has to pick out
  // its own.
  std::string imap_log() const { return read_text_file(home_.cache() / "velto-offline" / "tmp" / "velto-all-imap.log"); }

  DovecotFacts facts_;
  std::string mailbox_;
  // Maps the corpus file name to the UID of its message in mailbox_, as decimal text.
  std::map<std::string, std::string> uid_;
  TempHome home_;
  // Declared after home_ and therefore destroyed before it, so the program has ended when its home
  // goes away.
  std::unique_ptr<InvokeDriver> driver_;
};

// Each message's reply as the page receives it. Group markers of the envelope
// stay entries of their own (a mailbox without host opens the group, an empty
// entry closes it); parts without a name or Content-ID are not listed.
TEST_F(ReadInvoke, GetMessageReplyTextPerMessage) {
  // The texts are compared as strings, not as parsed JSON, so key order and escaping count too.
  // They also fix how a missing body is derived: plain.eml has only text, and its html_body is
  // that text with <br> before the line break; html-only.eml gets a text_body made from its HTML,
  // with tags removed and &amp; turned into &.
  const std::pair<const char*, const char*> cases[] = {
      {"alternative-in-mixed.eml",
       R"({"attachments":[{"content_type":"application/pdf","filename":"report-q1.pdf","id":"4","size":15}],"bcc":[],"cc":[],"date":"Tue, 5 Mar 2024 10:00:00 +0100","flags":[],"from":[{"email":"john.doe@example.org","name":"Doe John"}],"headers":[],"html_body":"<p>Hello team,<br>the report is <b>attached</b>.</p>","mailbox":"%MB%","subject":"Quarterly réport","text_body":"Hello team,\r\nthe report is attached.","to":[{"email":"Team","name":""},{"email":"anna@example.org","name":""},{"email":"bo@example.org","name":"Bo B."},{"email":"","name":""},{"email":"carl@example.org","name":""}],"uid":"%UID%"})"},
      {"name-and-filename.eml",
       R"({"attachments":[{"content_type":"application/pdf","filename":"disposition-name.pdf","id":"2","size":6},{"content_type":"application/pdf","filename":"second-disposition.pdf","id":"3","size":6},{"content_type":"application/octet-stream","filename":"only-name.bin","id":"4","size":2},{"content_type":"application/octet-stream","filename":"no-type.dat","id":"5","size":2}],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"sender@example.org","name":""}],"headers":[],"html_body":"See the two files.","mailbox":"%MB%","subject":"names","text_body":"See the two files.","to":[{"email":"rcpt@example.org","name":""}],"uid":"%UID%"})"},
      {"encoded-filenames.eml",
       R"({"attachments":[{"content_type":"application/pdf","filename":"Résumé final.pdf","id":"2","size":6},{"content_type":"application/pdf","filename":"Übersicht.pdf","id":"3","size":6},{"content_type":"text/plain","filename":"日本.txt","id":"4","size":5}],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"sender@example.org","name":""}],"headers":[],"html_body":"Files with non-ASCII names.","mailbox":"%MB%","subject":"encoded names","text_body":"Files with non-ASCII names.","to":[{"email":"rcpt@example.org","name":""}],"uid":"%UID%"})"},
      {"inline-images.eml",
       R"({"attachments":[{"content_id":"logo@example.org","content_type":"image/png","filename":"logo@example.org","id":"2","inline":true,"size":29},{"content_type":"image/jpeg","filename":"photo.jpg","id":"4","inline":true,"size":6}],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"news@example.org","name":""}],"headers":[],"html_body":"<html><body><img src=\"cid:logo@example.org\"><img src=\"cid:\"></body></html>","mailbox":"%MB%","subject":"Newsletter","text_body":"","to":[{"email":"rcpt@example.org","name":""}],"uid":"%UID%"})"},
      {"forwarded.eml",
       R"({"attachments":[{"content_type":"message/rfc822","filename":"original.eml","id":"2","inner_email":{"attachments":[],"cc":"dan@example.org, erin@example.org","date":"2024-03-04T17:45:10Z","from":"Carol Sender <carol@example.org>","html_body":"<p>Original text.</p>","subject":"Original subject","text_body":"Original text.","to":"Dan Doe <dan@example.org>, erin@example.org"},"size":377}],"bcc":[],"cc":[],"date":"Wed, 6 Mar 2024 08:30:00 -0500","flags":[],"from":[{"email":"ann@example.org","name":"Ann Example"}],"headers":[],"html_body":"Two forwarded messages below.","mailbox":"%MB%","subject":"Fwd: two messages","text_body":"Two forwarded messages below.","to":[{"email":"bob@example.org","name":""}],"uid":"%UID%"})"},
      {"html-only.eml",
       R"({"attachments":[],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"shop@example.org","name":""}],"headers":[],"html_body":"<html><body><h1>Order</h1><p>Thank you &amp; goodbye.</p></body></html>\r\n","mailbox":"%MB%","subject":"Your order","text_body":"Order Thank you & goodbye.","to":[{"email":"rcpt@example.org","name":""}],"uid":"%UID%"})"},
      {"two-text-bodies.eml",
       R"({"attachments":[],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"a@example.org","name":""}],"headers":[],"html_body":"a longer text body..","mailbox":"%MB%","subject":"two bodies","text_body":"a longer text body..","to":[{"email":"b@example.org","name":""}],"uid":"%UID%"})"},
      {"encodings.eml",
       R"({"attachments":[{"content_type":"application/octet-stream","filename":"bytes.bin","id":"2","size":6}],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"a@example.org","name":""}],"headers":[],"html_body":"Café crème, soft line break and = sign.","mailbox":"%MB%","subject":"encodings","text_body":"Café crème, soft line break and = sign.","to":[{"email":"b@example.org","name":""}],"uid":"%UID%"})"},
      {"charsets.eml",
       R"({"attachments":[],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"a@example.org","name":""}],"headers":[],"html_body":"unknown, not UTF-8: Grüße €","mailbox":"%MB%","subject":"charsets","text_body":"unknown, not UTF-8: Grüße €","to":[{"email":"b@example.org","name":""}],"uid":"%UID%"})"},
      {"truncated.eml",
       R"({"attachments":[{"content_type":"application/pdf","filename":"cut.pdf","id":"2","size":9}],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"a@example.org","name":""}],"headers":[],"html_body":"first part complete","mailbox":"%MB%","subject":"cut off","text_body":"first part complete","to":[{"email":"b@example.org","name":""}],"uid":"%UID%"})"},
      {"no-blank-line.eml",
       R"({"attachments":[],"bcc":[],"cc":[],"date":"","flags":[],"from":[{"email":"a@example.org","name":""}],"headers":[],"html_body":"This line starts the body.<br>\r\nAnd this one continues it.<br>\r\n","mailbox":"%MB%","subject":"no separator","text_body":"This line starts the body.\r\nAnd this one continues it.\r\n","to":[{"email":"b@example.org","name":""}],"uid":"%UID%"})"},
      {"plain.eml",
       R"({"attachments":[],"bcc":[],"cc":[],"date":"Thu, 7 Mar 2024 12:00:00 +0000","flags":[],"from":[{"email":"plain@example.org","name":"Plain Sender"}],"headers":[],"html_body":"Just one part.<br>\r\n","mailbox":"%MB%","subject":"plain","text_body":"Just one part.\r\n","to":[{"email":"rcpt@example.org","name":""}],"uid":"%UID%"})"},
  };
  // A message added to the corpus without an expected reply fails here and does not go untested.
  ASSERT_EQ(std::size(cases), kCorpus.size());
  for (const auto& [file, text] : cases) {
    auto r = get_message(uid_.at(file));
    ASSERT_TRUE(r.ok) << file << ": " << r.err;
    EXPECT_EQ(r.ok_text, expected(text, file)) << file;
  }
}

// Reads a message once with the server up, restarts the program with the account pointing to a
// dead port, and expects the identical reply. This needs both the body, stored by the first read,
// and a listing row, which the test adds itself.
TEST_F(ReadInvoke, CachedMessageIsAnsweredWithTheServerUnreachable) {
  const std::string uid = uid_.at("plain.eml");
  auto fetched = get_message(uid);
  ASSERT_TRUE(fetched.ok) << fetched.err;
  // The program ends first, so nothing else writes the cache while the
  // test adds its row. The body is stored now; the listing row is what the
  // listing would store.
  driver_.reset();
  // The cache calls below run in the test process, not in velto-invoke, so this process has to be
  // set to the test's home first.
  home_.apply();
  // The fields repeat what the server reply for plain.eml holds, since the cached reply must match
  // it byte for byte. In the address pairs the name comes first, then the email.
  records::MessageSummary row;
  row.uid = uid;
  row.mailbox = mailbox_;
  row.subject = "plain";
  row.from = {{"Plain Sender", "plain@example.org"}};
  row.to = {{"", "rcpt@example.org"}};
  row.date = "Thu, 7 Mar 2024 12:00:00 +0000";
  (void)mail::cache_sync_listing(kAccount, mailbox_, {row}, std::nullopt, std::nullopt, 0, 0, 1, 0, 50);
  // The result of the store call is dropped, so reading the row back is the check. Without it a
  // row that was not stored would show up later as a misleading connection error.
  ASSERT_FALSE(mail::cache_read_listing(kAccount, mailbox_, 50).empty()) << "the listing row was not stored";

  // The same account on a port where nothing listens.
  ASSERT_TRUE(store_account_row(home_, account(1)));
  start();
  auto cached = get_message(uid);
  ASSERT_TRUE(cached.ok) << cached.err;
  EXPECT_EQ(cached.ok_text, fetched.ok_text);
  // A message without a stored body still needs the server.
  auto uncached = get_message(uid_.at("html-only.eml"));
  // html-only.eml was not read in this test. Its failure also proves that the port really is dead,
  // so the reply above cannot have come from the server. Only the start is compared, as the rest
  // depends on the connection error.
  EXPECT_TRUE(uncached.err.starts_with("IMAP connect: ")) << uncached.err;
}

// The steps build on each other: three reads that must not mark the message, a check, then the
// batch that does, and a second check. A batch call moved before the first check would break it.
TEST_F(ReadInvoke, ReadsLeaveSeenAloneTheBatchSetsIt) {
  const std::string uid = uid_.at("encodings.eml");
  // Asks the server through the second client, which opens the mailbox with EXAMINE, so looking
  // does not change the flag. When the flags cannot be read it returns false, but the EXPECT
  // inside has then already failed the test; a false result alone does not hide that error.
  auto has_seen = [&]() {
    auto flags = server_flags(facts_, mailbox_, static_cast<std::uint32_t>(std::stoul(uid)));
    EXPECT_TRUE(flags.has_value()) << flags.error().message;
    return flags && std::find(flags->begin(), flags->end(), "\\Seen") != flags->end();
  };
  EXPECT_TRUE(get_message(uid).ok);
  EXPECT_TRUE(get_attachment(uid, "2").ok);
  EXPECT_TRUE(get_attachment(uid, "raw").ok);
  EXPECT_FALSE(has_seen());
  auto batch = call("imap_get_attachments_batch",
                    {{"accountId", kAccount}, {"mailbox", mailbox_}, {"uid", uid}, {"partIds", {"2"}}});
  ASSERT_TRUE(batch.ok) << batch.err;
  // The size counts the decoded bytes, not the base64 text: 6 bytes become 8 characters, without
  // padding.
  EXPECT_EQ(batch.ok_text, R"({"attachments":[{"data_base64":"AAEC/f7/","part_id":"2","size":6}]})");
  EXPECT_TRUE(has_seen());
}

// Fixes which part ids are accepted. Numbers count the parts from the outermost container: here 0
// and 1 are containers, 2 the text, 3 the HTML and 4 the PDF, so 5 is the first that does not
// exist. A leading plus or zeros are allowed ("007" is part 7), while a minus, trailing characters
// or another spelling of "raw" are not.
TEST_F(ReadInvoke, PartIdsOfGetAttachment) {
  const std::string mixed = uid_.at("alternative-in-mixed.eml");
  const std::string raw = read_fixture("alternative-in-mixed.eml");
  // Builds the success reply for the given bytes. The doubled braces are fmt's escape for single
  // ones, so data("") gives {"data_base64":"","size":0}.
  auto data = [](std::string_view bytes) {
    return fmt::format(R"({{"data_base64":"{}","size":{}}})", base64::encode(bytes), bytes.size());
  };
  // One of `ok` and `err` is set. An empty `err` marks a success, which works because even the
  // reply for an empty part is not an empty text.
  struct Case {
    std::string uid;
    std::string part;
    std::string ok;   // the reply, when it succeeds
    std::string err;  // else the error
  };
  const std::string text = "Hello team,\r\nthe report is attached.";
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned number can hold, and must be
  // refused, not wrapped to 0, which would be a valid part. The PDF bytes number 15, the size that
  // the message reply lists for that part.
  const Case cases[] = {
      {mixed, "raw", data(raw), ""},
      {mixed, "2", data(text), ""},
      {mixed, "+2", data(text), ""},
      {mixed, "3", data("<p>Hello team,<br>the report is <b>attached</b>.</p>"), ""},
      {mixed, "4", data(std::string("%PDF-1.4\n%\xc7\xec\x8f\xa2\n")), ""},
      {mixed, "0", data(""), ""},  // containers have no content of their own
      {mixed, "1", data(""), ""},
      {uid_.at("forwarded.eml"), "2", data(""), ""},  // nor has an attached message
      {mixed, "-2", "", "invalid part_id"},
      {mixed, "2a", "", "invalid part_id"},
      {mixed, "", "", "invalid part_id"},
      {mixed, "RAW", "", "invalid part_id"},
      {mixed, "raw ", "", "invalid part_id"},
      {mixed, "18446744073709551616", "", "invalid part_id"},
      {mixed, "5", "", "part 5 not found"},
      {mixed, "007", "", "part 7 not found"},
      // An unknown UID fetches no message: "raw" gives nothing, a part number
      // finds no message to read.
      {"4000000", "raw", data(""), ""},
      {"4000000", "0", "", "failed to parse message"},
  };
  for (const Case& c : cases) {
    auto r = get_attachment(c.uid, c.part);
    // EXPECT, not ASSERT, so one wrong part id does not hide the results of those after it.
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok) << c.part << ": " << r.err;
      EXPECT_EQ(r.ok_text, c.ok) << "part " << c.part;
    } else {
      EXPECT_EQ(r.err, c.err) << "part " << c.part;
    }
  }
}

// Unlike the single command, the batch does not fail on a bad id: it answers it with an empty
// entry of size 0, so the page can match entries to ids by position. A repeated id is answered
// twice.
TEST_F(ReadInvoke, BatchAnswersEveryIdInOrder) {
  const std::string uid = uid_.at("two-text-bodies.eml");
  auto r = call("imap_get_attachments_batch",
                {{"accountId", kAccount}, {"mailbox", mailbox_}, {"uid", uid}, {"partIds", {"1", "1", "x"}}});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.ok_text,
            R"({"attachments":[{"data_base64":"c2hvcnQgdGV4dA==","part_id":"1","size":10},)"
            R"({"data_base64":"c2hvcnQgdGV4dA==","part_id":"1","size":10},{"data_base64":"","part_id":"x","size":0}]})");
  // The HTML of a part is served whole (the listing gives it size 0).
  auto html = call("imap_get_attachments_batch", {{"accountId", kAccount},
                                                  {"mailbox", mailbox_},
                                                  {"uid", uid_.at("alternative-in-mixed.eml")},
                                                  {"partIds", {"3", "raw", "9"}}});
  ASSERT_TRUE(html.ok) << html.err;
  const std::string html_text = "<p>Hello team,<br>the report is <b>attached</b>.</p>";
  // "raw" has no special meaning in a batch and gets the same empty entry as part 9, which does
  // not exist. The size of part 3 is that of the unencoded HTML.
  EXPECT_EQ(html.ok_text, fmt::format(R"({{"attachments":[{{"data_base64":"{}","part_id":"3","size":{}}},)"
                                      R"({{"data_base64":"","part_id":"raw","size":0}},)"
                                      R"({{"data_base64":"","part_id":"9","size":0}}]}})",
                                      base64::encode(html_text), html_text.size()));
  // Nothing asked: no account lookup at all.
  auto none = call("imap_get_attachments_batch",
                   {{"accountId", "nobody"}, {"mailbox", mailbox_}, {"uid", uid}, {"partIds", json::array()}});
  ASSERT_TRUE(none.ok) << none.err;
  EXPECT_EQ(none.ok_text, R"({"attachments":[]})");
  auto unknown = call("imap_get_attachments_batch",
                      {{"accountId", "nobody"}, {"mailbox", mailbox_}, {"uid", uid}, {"partIds", {"1"}}});
  // The same unknown account as in the empty request above: a single id is enough for the account
  // to be looked up.
  EXPECT_EQ(unknown.err, "account not found");
  // A mailbox the server does not have: the engine's text, no prefix.
  auto missing = call("imap_get_attachments_batch",
                      {{"accountId", kAccount}, {"mailbox", mailbox_ + "-none"}, {"uid", uid}, {"partIds", {"1"}}});
  // What follows the prefix is the server's own wording, so it is not compared.
  EXPECT_TRUE(missing.err.starts_with("no response: ")) << missing.err;
}

// Checks that odd UIDs and mailbox names end in a definite error text. A leading plus is refused
// in a UID although it is accepted in a part id.
TEST_F(ReadInvoke, UidAndMailboxTextsTheEngineRefuses) {
  // The suffix is appended to the test's own mailbox name, so an empty one means the real mailbox
  // and a line feed makes an invalid name.
  struct Case {
    const char* mailbox_suffix;
    const char* uid;
    const char* err;
  };
  // After the cache misses, the texts reach the engine's checks unchanged.
  const Case cases[] = {
      {"", "+42", "validate: invalid UID set: +42"},
      {"", "abc", "validate: invalid UID set: abc"},
      {"", "4000000", "UID 4000000 not found"},
      {"\n", "1", "validate: mailbox name holds a CR, LF or NUL character"},
  };
  for (const Case& c : cases) {
    auto r = call("imap_get_message",
                  {{"accountId", kAccount}, {"mailbox", mailbox_ + c.mailbox_suffix}, {"uid", c.uid}});
    EXPECT_EQ(r.err, c.err) << c.uid;
  }
  // The UID is checked for "raw" as well. A well-formed UID that does not exist behaves
  // differently there: it succeeds with empty data, whereas imap_get_message reports it as not
  // found.
  auto a = get_attachment("+42", "raw");
  EXPECT_EQ(a.err, "validate: invalid UID set: +42");
  EXPECT_EQ(call("imap_get_message", {{"accountId", "nobody"}, {"mailbox", mailbox_}, {"uid", "1"}}).err,
            "account not found");
}

// Runs three commands and compares the log lines that they leave: a message read, a part read and
// a read that fails at SELECT. The commands run one after another, so their lines do not mix.
TEST_F(ReadInvoke, ProtocolLogLinesPerStep) {
  const std::string uid = uid_.at("plain.eml");
  // Has to be the first read of this message in the test's home, so that it goes to the server and
  // logs SELECT and FETCH.
  ASSERT_TRUE(get_message(uid).ok);
  // Part 0 has no content of its own, yet the message is still fetched, so the full series of
  // steps is logged.
  ASSERT_TRUE(get_attachment(uid, "0").ok);
  EXPECT_FALSE(call("imap_get_message", {{"accountId", kAccount}, {"mailbox", mailbox_ + "-none"}, {"uid", uid}}).ok);
  const std::string log = imap_log();
  // Every line is "[HH:MM:SS.mmm] text"; compare the texts in order.
  std::vector<std::string> texts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The time stamp takes 15 characters: two brackets, twelve for HH:MM:SS.mmm and a space, so
    // the text starts at index 15. Filtering by mailbox drops lines that do not name it; the
    // "-none" mailbox passes too, since its name begins with mailbox_.
    if (line.size() > 15 && line.find(mailbox_) != std::string::npos) texts.push_back(line.substr(15));
  }
  const std::string at = mailbox_ + "/" + uid;
  const std::string none = mailbox_ + "-none/" + uid;
  // These are beginnings of lines, cut where the server's own values follow. exists=12 is the
  // number of corpus messages and has to change with kCorpus. For the part read, only the START
  // line carries the part number.
  const std::vector<std::string> want = {
      "[get_message] " + at + " START",
      "[get_message] " + at + ": SELECT",
      "[get_message] " + at + ": SELECT OK exists=12 uidv=Some(",
      "[get_message] " + at + ": UID FETCH " + uid + " (UID ENVELOPE FLAGS BODY.PEEK[])",
      "[get_message] " + at + ": FETCH OK got 1 item(s)",
      "[get_attachment] " + at + "/0 START",
      "[get_attachment] " + at + ": SELECT",
      "[get_attachment] " + at + ": SELECT OK exists=12 uidv=Some(",
      "[get_attachment] " + at + ": UID FETCH " + uid + " BODY.PEEK[]",
      "[get_attachment] " + at + ": FETCH OK got 1 item(s)",
      "[get_message] " + none + " START",
      "[get_message] " + none + ": SELECT",
      "[get_message] " + none + ": SELECT FAIL: no response: ",
  };
  // Has to stop the test on a difference, since the loop and the last check index `texts` by the
  // positions in `want`. Five, five and three lines make 13; the whole log is printed on failure.
  ASSERT_EQ(texts.size(), want.size()) << log;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(texts[i].starts_with(want[i])) << texts[i];
  // Closes the "Some(" of the first SELECT OK line, whose value in between differs from mailbox to
  // mailbox.
  EXPECT_TRUE(texts[2].ends_with(")"));
}

}  // namespace
}  // namespace velto::test
