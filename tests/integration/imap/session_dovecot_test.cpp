// The session against a real Dovecot on loopback: every command the mail
// operations send, the refused login, IDLE woken by a second session, and a
// certificate that names another host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "imap/session.hpp"
#include "net/connect_addresses.hpp"
#include "net/tls_stream.hpp"
#include "runtime/deadline.hpp"
#include "support/servers.hpp"
#include "unit/imap/session_harness.hpp"

namespace velto::imap {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

// Holds the server's address and account. Tests open their own sessions through connect() and run
// as coroutines that return an ImapResult or Result, so a failure inside travels out as a value
// and is asserted once, after run_coro.
class DovecotSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facts = velto::test::dovecot_facts();
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    facts_ = *facts;
  }

  // A mailbox name no other test (or earlier run) uses.
  std::string unique(std::string_view stem) const {
    // Example: stem "flow" in process 4711 gives "flow-4711-MailboxAndMessageCommands". The
    // process id keeps runs apart and the test name keeps tests apart, so mailboxes left behind by
    // a failed run do no harm.
    return fmt::format("{}-{}-{}", stem, ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Connects with TLS, starts the session on that stream and logs in unless told not to. A
  // transport error is turned into an ImapResult of kind io, so callers handle a single error
  // type.
  asio::awaitable<ImapResult<std::unique_ptr<Session>>> connect(bool log_in = true) {
    auto executor = co_await asio::this_coro::executor;
    auto stream = co_await net::TlsStream::connect_tls(executor, facts_.host, facts_.port);
    if (!stream) co_return imap_fail(ErrorKind::io, stream.error().message);
    auto session = co_await Session::start(std::move(*stream));
    // Covers two cases at once: a failed start is returned as its error, and with log_in false the
    // session is returned before login.
    if (!session || !log_in) co_return session;
    if (auto r = co_await (*session)->login(facts_.user, facts_.password); !r) co_return std::unexpected(r.error());
    co_return session;
  }

  velto::test::DovecotFacts facts_;
};

// Fails the coroutine's test with the error's text and leaves it.
#define CO_ASSERT_OK(expr)                                                     \
  do {                                                                         \
    auto co_assert_result_ = (expr);                                           \
    if (!co_assert_result_) co_return std::unexpected(co_assert_result_.error()); \
  } while (0)
// Like CO_ASSERT_OK, stands in for ASSERT_*, which uses a plain return and so cannot appear in a
// coroutine. It evaluates its argument twice, so pass it a named result; CO_ASSERT_OK evaluates
// its expression once and can take a co_await directly.
#define CO_CHECK(var) \
  if (!(var)) co_return std::unexpected((var).error())

// Lines end in CRLF because the test compares the stored size and the fetched body with this
// string exactly. The literal is split before the "e" since a hex escape would otherwise take that
// letter as another digit.
const std::string kMessage =
    "From: Ann <ann@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
    "Date: Tue, 05 Mar 2024 10:00:00 +0100\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Gr\xc3\xbc\xc3\x9f""e aus Berlin\r\n";

// One message is followed through its life: appended, fetched, flagged, searched, moved, copied
// back and expunged. The steps build on each other, so the counts and UIDs expected later depend
// on the earlier commands having run in this order.
TEST_F(DovecotSession, MailboxAndMessageCommands) {
  const std::string box = unique("flow");
  // The space and the quotes in the name force proper quoting in each command that takes it:
  // CREATE, MOVE, SELECT and DELETE.
  const std::string dest = box + "-dest \"q\"";
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<void>> {
    auto connected = co_await connect();
    CO_CHECK(connected);
    Session& s = **connected;
    // Capabilities come from the LOGIN response code, never asked for.
    EXPECT_TRUE(s.has_capability("IDLE"));
    EXPECT_TRUE(s.has_capability("MOVE"));

    CO_ASSERT_OK(co_await s.create(box));
    CO_ASSERT_OK(co_await s.create(dest));
    CO_ASSERT_OK(co_await s.subscribe(box));
    // Creating an existing mailbox is refused with NO, which the session reports as an error
    // starting with "no response: ".
    auto again = co_await s.create(box);
    EXPECT_FALSE(again.has_value());
    if (!again) {
      EXPECT_TRUE(again.error().display().starts_with("no response: ")) << again.error().display();
    }

    auto listed = co_await s.list("", "*");
    CO_CHECK(listed);
    auto has = [&](const std::string& name) {
      return std::any_of(listed->begin(), listed->end(), [&](const ListData& l) { return l.mailbox == name; });
    };
    EXPECT_TRUE(has("INBOX"));
    EXPECT_TRUE(has(box));
    EXPECT_TRUE(has(dest)) << "a name with a quote comes back as it was created";
    // Looks for the special-use attribute on the mailbox as well as its name, since both have to
    // come through the LIST parser.
    auto trash = std::find_if(listed->begin(), listed->end(), [](const ListData& l) { return l.mailbox == "Trash"; });
    EXPECT_TRUE(trash != listed->end() &&
                std::find(trash->attributes.begin(), trash->attributes.end(), "\\Trash") != trash->attributes.end());
    // An empty pattern is IMAP's way to ask for the hierarchy delimiter: the answer is a single
    // entry for the root.
    auto root = co_await s.list("", "");
    CO_CHECK(root);
    EXPECT_TRUE(root->size() == 1 && (*root)[0].delimiter.has_value());

    const std::vector<std::string> seen = {"\\Seen"};
    auto appended = co_await s.append(box, seen, "05-Mar-2024 10:00:00 +0100", kMessage);
    CO_CHECK(appended);
    EXPECT_TRUE(appended->has_value()) << "Dovecot reports APPENDUID";
    // Falls back to 1, the UID expected for the first message of a new mailbox, so the later steps
    // still have something to work on if the expectation above failed.
    std::uint32_t uid = (appended->has_value() && (*appended)->uid) ? *(*appended)->uid : 1;

    auto status = co_await s.select(box);
    CO_CHECK(status);
    EXPECT_EQ(status->exists, 1u);
    EXPECT_TRUE(status->uid_validity.has_value());
    // The next UID follows directly on the appended one: UID 1 gives 2.
    EXPECT_EQ(status->uid_next, uid + 1);
    if (appended->has_value()) {
      EXPECT_EQ(status->uid_validity, (*appended)->uid_validity);
    }

    // Asks for all the item kinds in one FETCH so that they are parsed from a single response.
    // PEEK reads the body without setting \Seen.
    auto fetched = co_await s.uid_fetch(
        std::to_string(uid),
        "(UID ENVELOPE FLAGS RFC822.SIZE INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (Content-Type)] BODY.PEEK[])");
    CO_CHECK(fetched);
    EXPECT_EQ(fetched->size(), 1u);
    // EXPECT does not stop the coroutine, so this guards the index.
    if (fetched->size() == 1) {
      const FetchData& f = (*fetched)[0];
      EXPECT_EQ(f.uid, uid);
      EXPECT_EQ(f.rfc822_size, kMessage.size());
      // Maildir keeps the instant, not its zone.
      EXPECT_TRUE(f.internal_date == "05-Mar-2024 10:00:00 +0100" || f.internal_date == "05-Mar-2024 09:00:00 +0000")
          << f.internal_date.value_or("NIL");
      EXPECT_TRUE(f.flags && std::find(f.flags->begin(), f.flags->end(), "\\Seen") != f.flags->end());
      // The envelope keeps the encoded word as it was sent; decoding is not the session's task.
      EXPECT_TRUE(f.envelope && f.envelope->subject == "=?UTF-8?B?R3LDvMOfZQ==?=");
      EXPECT_TRUE(f.envelope && f.envelope->from && (*f.envelope->from)[0].host == "example.org");
      // Sections are looked up by the text between the brackets, without PEEK, so the whole
      // message is the empty name.
      const std::string* header = f.section("HEADER.FIELDS (Content-Type)");
      EXPECT_TRUE(header && header->starts_with("Content-Type: text/plain"));
      const std::string* body = f.section("");
      EXPECT_TRUE(body && *body == kMessage);
    }

    // Combines a system flag with a free keyword, which servers may treat differently.
    const std::vector<std::string> flagged = {"\\Flagged", "$Label1"};
    auto stored = co_await s.uid_store(std::to_string(uid), StoreMode::replace, flagged);
    CO_CHECK(stored);
    auto search = co_await s.uid_search("FLAGGED");
    CO_CHECK(search);
    EXPECT_EQ(*search, std::vector<std::uint32_t>{uid});
    auto unseen = co_await s.uid_search("UNSEEN");
    CO_CHECK(unseen);
    EXPECT_EQ(*unseen, std::vector<std::uint32_t>{uid}) << "FLAGS replaced the whole set, \\Seen included";
    // search_key can itself fail, so its result is checked before it is used as the search text.
    auto text = search_key("TEXT", "Berlin");
    CO_CHECK(text);
    auto by_text = co_await s.uid_search(*text);
    CO_CHECK(by_text);
    EXPECT_EQ(*by_text, std::vector<std::uint32_t>{uid});
    // 8-bit text goes inside the quoted string as UTF-8.
    auto umlaut = search_key("BODY", "Gr\xc3\xbc\xc3\x9f""e");
    CO_ASSERT_OK(umlaut);
    auto by_umlaut = co_await s.uid_search(*umlaut);
    CO_ASSERT_OK(by_umlaut);
    EXPECT_EQ(*by_umlaut, std::vector<std::uint32_t>{uid});

    CO_ASSERT_OK(co_await s.uid_move(std::to_string(uid), dest));
    // Selects the mailbox again to get a fresh count after the move.
    auto after_move = co_await s.select(box);
    CO_CHECK(after_move);
    EXPECT_EQ(after_move->exists, 0u);

    auto in_dest = co_await s.select(dest);
    CO_CHECK(in_dest);
    EXPECT_EQ(in_dest->exists, 1u);
    // The moved message has a new UID in this mailbox, so the range 1:* is used instead of the old
    // number.
    auto copied = co_await s.uid_copy("1:*", box);
    CO_CHECK(copied);
    const std::vector<std::string> deleted = {"\\Deleted"};
    // Adds \Deleted to the flags already there, where the earlier store replaced them. EXPUNGE
    // then removes this one message, and the copy in the first mailbox stays.
    CO_ASSERT_OK(co_await s.uid_store("1:*", StoreMode::add, deleted));
    auto gone = co_await s.expunge();
    CO_CHECK(gone);
    EXPECT_EQ(gone->size(), 1u);

    auto quota = co_await s.getquotaroot("INBOX");
    CO_CHECK(quota);
    EXPECT_FALSE(quota->roots.empty());
    // Passes if at least one quota of the root has a STORAGE resource with a limit above zero; the
    // order of quotas and resources does not matter.
    bool storage = false;
    for (const QuotaData& q : quota->quotas) {
      for (const QuotaResource& r : q.resources) storage = storage || (r.name == "STORAGE" && r.limit > 0);
    }
    EXPECT_TRUE(storage);

    // A failed SELECT also leaves no mailbox selected, which matters for the deletions below: the
    // server ends a session whose selected mailbox is deleted.
    auto missing = co_await s.select(box + "-missing");
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_TRUE(missing.error().display().starts_with("no response: ")) << missing.error().display();
    }
    EXPECT_FALSE(s.is_broken()) << "a NO leaves the session usable";

    // The clean-up runs when the steps above returned no error, as the macros leave the coroutine
    // early. Unique names cover the other case.
    CO_ASSERT_OK(co_await s.unsubscribe(box));
    CO_ASSERT_OK(co_await s.rename(box, box + "-renamed"));
    CO_ASSERT_OK(co_await s.delete_mailbox(box + "-renamed"));
    CO_ASSERT_OK(co_await s.delete_mailbox(dest));
    CO_ASSERT_OK(co_await s.noop());
    CO_ASSERT_OK(co_await s.logout());
    co_return ImapResult<void>{};
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
}

// A FETCH with UID SEARCH written right behind it: the FETCH responses go to
// the callback, the search answer (whether the server sent part of it before
// the FETCH completed or after) is complete, and the session stays usable,
// also when the FETCH itself is refused.
TEST_F(DovecotSession, FetchWithASearchSentBehindIt) {
  const std::string box = unique("behind");
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<void>> {
    auto connected = co_await connect();
    CO_CHECK(connected);
    Session& s = **connected;
    CO_ASSERT_OK(co_await s.create(box));
    const std::vector<std::string> no_flags;
    for (int i = 0; i < 3; ++i) CO_ASSERT_OK(co_await s.append(box, no_flags, std::nullopt, kMessage));
    auto selected = co_await s.select(box);
    CO_CHECK(selected);

    std::vector<std::uint32_t> fetched;
    // Collects the UIDs in the order they arrive. A UID FETCH response carries the UID even though
    // FLAGS alone is requested.
    std::function<void(FetchData&&)> keep = [&fetched](FetchData&& f) {
      if (f.uid) fetched.push_back(*f.uid);
    };
    const Command search = cmd::uid_search("ALL");
    // The call fills in the tag under which the search was sent, and puts into `early` the
    // responses that arrived before the FETCH completed.
    std::optional<std::string> tag;
    std::vector<Response> early;
    // Built in named locals and awaited by name (GCC 12 and temporaries in a
    // co_await expression).
    auto fetching = s.uid_fetch_each_then("1:*", "FLAGS", keep, search, &tag, &early);
    auto fetch_done = co_await std::move(fetching);
    CO_CHECK(fetch_done);
    EXPECT_TRUE(tag.has_value());
    if (!tag) co_return ImapResult<void>{};
    auto answer = co_await s.collect(*tag);
    CO_CHECK(answer);
    std::vector<std::uint32_t> found;
    // The search answer may be split between the two lists, so both are read, the early part first
    // because it arrived first.
    for (const std::vector<Response>* part : {&early, &answer->untagged}) {
      for (const Response& r : *part) {
        if (const auto* d = std::get_if<SearchData>(&r)) found.insert(found.end(), d->ids.begin(), d->ids.end());
      }
    }
    EXPECT_EQ(fetched.size(), 3u);
    // Comparing the whole lists catches lost, repeated and reordered ids.
    EXPECT_EQ(found, fetched);

    // A refused FETCH: the command behind it is still answered.
    std::optional<std::string> second_tag;
    std::vector<Response> second_early;
    // The item name is invalid, so the server refuses the FETCH, but the search written behind it
    // is already on its way.
    auto refusing = s.uid_fetch_each_then("1:*", "NOSUCHITEM", keep, search, &second_tag, &second_early);
    auto refused = co_await std::move(refusing);
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(s.is_broken());
    EXPECT_TRUE(second_tag.has_value());
    if (!second_tag) co_return ImapResult<void>{};
    // The second answer is read even though its ids are not needed; it belongs to the search and
    // must be off the connection before the next command's reply is awaited.
    auto second = co_await s.collect(*second_tag);
    CO_CHECK(second);
    CO_ASSERT_OK(co_await s.noop());
    // Leaves the mailbox first: the server ends a session whose selected
    // mailbox is deleted.
    auto inbox = co_await s.select("INBOX");
    CO_CHECK(inbox);
    CO_ASSERT_OK(co_await s.delete_mailbox(box));
    CO_ASSERT_OK(co_await s.logout());
    co_return ImapResult<void>{};
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
}

TEST_F(DovecotSession, WrongPasswordIsANoResponse) {
  // Returns the login's error text as the successful value. An unexpected login gives an empty
  // string, which the prefix check below rejects.
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::string>> {
    auto connected = co_await connect(false);
    CO_CHECK(connected);
    auto r = co_await (*connected)->login(facts_.user, facts_.password + "-wrong");
    EXPECT_FALSE(r.has_value());
    co_return r ? std::string() : r.error().display();
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->starts_with("no response: ")) << *outcome;
  // The first letter is left out so that the check does not depend on its case.
  EXPECT_NE(outcome->find("uthentication failed"), std::string::npos) << *outcome;
  // The password sent was this one with a suffix, so finding neither means that the error does not
  // repeat it.
  EXPECT_EQ(outcome->find(facts_.password), std::string::npos);
}

TEST_F(DovecotSession, CertificateForAnotherHostIsRefused) {
  auto outcome = run_coro([&]() -> asio::awaitable<velto::Result<void>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> addresses;
    addresses.push_back(facts_.other_address);
    // Dials the other address while still naming the usual host, so the certificate presented
    // there has to match a name it was not issued for.
    auto stream = co_await net::connect_addresses(executor, facts_.host, std::move(addresses), facts_.port, true);
    // A connection that succeeds becomes an empty success, which the assertion below turns into a
    // failure.
    if (stream) co_return velto::Result<void>{};
    co_return std::unexpected(stream.error());
  });
  ASSERT_FALSE(outcome.has_value()) << "a certificate for another host name must not be accepted";
  EXPECT_NE(outcome.error().message.find("certificate verify failed"), std::string::npos) << outcome.error().message;
}

// The watcher idles while the writer changes the same mailbox, so two separate logins are needed.
TEST_F(DovecotSession, IdleIsWokenByAnAppendFromASecondSession) {
  const std::string box = unique("idle");
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<void>> {
    auto watcher = co_await connect();
    CO_CHECK(watcher);
    auto writer = co_await connect();
    CO_CHECK(writer);
    CO_ASSERT_OK(co_await (*writer)->create(box));
    auto before = co_await (*watcher)->select(box);
    CO_CHECK(before);
    EXPECT_EQ(before->exists, 0u);

    // IDLE has to be running before the append, so that the change is reported during IDLE and not
    // already known from the SELECT.
    CO_ASSERT_OK(co_await (*watcher)->idle_start());
    CO_ASSERT_OK(co_await (*writer)->append(box, {}, std::nullopt, kMessage));
    // Bounded so that a server that never reports the change fails the test
    // instead of hanging it.
    auto woken = co_await (*watcher)->idle_wait(60s);
    CO_CHECK(woken);
    EXPECT_TRUE(woken->has_value()) << "IDLE must report the new message";
    // IDLE has to be ended with DONE before another command may be sent on the session.
    CO_ASSERT_OK(co_await (*watcher)->idle_done());
    auto after = co_await (*watcher)->examine(box);
    CO_CHECK(after);
    EXPECT_EQ(after->exists, 1u);
    EXPECT_TRUE(after->read_only);

    // A quiet IDLE ends at its limit and the session goes on.
    CO_ASSERT_OK(co_await (*watcher)->idle_start());
    auto quiet = co_await (*watcher)->idle_wait(200ms);
    CO_CHECK(quiet);
    // Reaching the limit is a success without a value, distinct from an error, which CO_CHECK
    // would have returned.
    EXPECT_FALSE(quiet->has_value());
    CO_ASSERT_OK(co_await (*watcher)->idle_done());
    CO_ASSERT_OK(co_await (*watcher)->noop());

    // The watcher still has this mailbox open, so its session must not be used after the deletion.
    CO_ASSERT_OK(co_await (*writer)->delete_mailbox(box));
    co_return ImapResult<void>{};
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
}

// A command the server cannot parse is answered with BAD, which gets its own prefix apart from the
// "no response: " of a refusal. The NOOP shows that the session still works afterwards.
TEST_F(DovecotSession, BadCommandIsABadResponse) {
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::string>> {
    auto connected = co_await connect();
    CO_CHECK(connected);
    auto r = co_await (*connected)->uid_search("NOSUCHKEY 12");
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE((*connected)->is_broken());
    CO_ASSERT_OK(co_await (*connected)->noop());
    co_return r ? std::string() : r.error().display();
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->starts_with("bad response: ")) << *outcome;
}

}  // namespace
}  // namespace velto::imap
