// The dispatcher: not-found and not-available answers, argument refusal before
// any handler, run modes and threads, and exactly one reply per request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "runtime/runtime.hpp"

namespace velto::dispatch {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects replies from any thread; waits for them with a time limit.
class Replies {
 public:
  // The callback keeps a pointer to this collector, so the collector must outlive every request it
  // was given to. Reply and thread id are pushed under one lock, which keeps index i of both
  // vectors on the same request.
  ReplyCallback callback() {
    return [this](Reply r) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(r));
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // The replies once `n` have arrived, or what arrived within the limit.
  std::vector<Reply> wait_for(std::size_t n) {
    // Returns a copy taken under the lock. After a timeout it may hold fewer than `n` replies, so
    // callers check the size before indexing; it may also hold more, which is how a duplicate can
    // show.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return replies_.size() >= n; });
    return replies_;
  }
  // Does not wait. Called right after invoke, it shows whether the reply was already there when
  // invoke returned.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  std::thread::id thread(std::size_t i) {
    std::lock_guard lock(mutex_);
    return threads_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  std::vector<std::thread::id> threads_;
};

// Members are built in this order because the dispatcher takes the runtime by reference.
// Destruction runs in reverse, so replies_ goes first and a test must wait for its outstanding
// replies before it ends.
class DispatcherTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{2};
  Dispatcher dispatcher_{runtime_};
  Replies replies_;
};

TEST_F(DispatcherTest, UnknownNamesAreNotFoundAtOnce) {
  for (const char* name : {"IMAP_LIST_MESSAGES", "imap_list_messages ", "no_such_command", ""}) {
    Replies r;
    dispatcher_.invoke(name, json::object(), r.callback());
    ASSERT_EQ(r.count(), 1u) << name;  // answered before invoke returned
    auto got = r.wait_for(1);
    ASSERT_FALSE(got[0]);
    EXPECT_EQ(got[0].error().message, std::string("Command ") + name + " not found");
  }
}

TEST_F(DispatcherTest, UnregisteredCommandIsNotAvailableAfterItsArgumentsAreRead) {
  dispatcher_.invoke("get_credential", json{{"key", "k"}}, replies_.callback());
  dispatcher_.invoke("get_credential", json::object(), replies_.callback());
  auto got = replies_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // The two answers are compared after sorting, so the test does not depend on which arrives
  // first; "command" sorts before "invalid".
  std::vector<std::string> texts{got[0].error().message, got[1].error().message};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], "command get_credential is not available yet");
  EXPECT_EQ(texts[1],
            "invalid args `key` for command `get_credential`: command get_credential missing required key key");
}

TEST_F(DispatcherTest, SyncCommandRunsOnTheCallingThreadBeforeInvokeReturns) {
  // A plain variable is enough here because the handler is expected to run on this same thread;
  // the task tests use atomics instead.
  std::thread::id ran_on;
  ASSERT_TRUE(dispatcher_.register_sync("tray_set_tooltip", [&](const Args& args) -> Reply {
    ran_on = std::this_thread::get_id();
    auto text = args.text("text");
    if (!text) return std::unexpected(text.error());
    return reply_text("tooltip:" + *text);
  }));
  dispatcher_.invoke("tray_set_tooltip", json{{"text", "hi"}}, replies_.callback());
  ASSERT_EQ(replies_.count(), 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(replies_.thread(0), std::this_thread::get_id());
  // The value is JSON text, not the bare string, so the quotation marks are part of it.
  EXPECT_EQ(replies_.wait_for(1)[0].value(), "\"tooltip:hi\"");
}

TEST_F(DispatcherTest, SyncCommandFailureRejectsBeforeInvokeReturns) {
  ASSERT_TRUE(dispatcher_.register_sync("copy_to_clipboard", [](const Args&) -> Reply {
    return fail("clipboard unavailable");
  }));
  dispatcher_.invoke("copy_to_clipboard", json{{"text", "x"}}, replies_.callback());
  ASSERT_EQ(replies_.count(), 1u);
  EXPECT_EQ(replies_.wait_for(1)[0].error().message, "clipboard unavailable");
}

TEST_F(DispatcherTest, TaskCommandRunsOnAWorkerAndRepliesThere) {
  // Atomic because a worker thread writes it while the test thread reads it.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(dispatcher_.register_async("get_credential", [&](Args args) -> asio::awaitable<Reply> {
    ran = true;
    auto key = args.text("key");
    if (!key) co_return std::unexpected(key.error());
    co_return reply_text(*key);
  }));
  dispatcher_.invoke("get_credential", json{{"key", "k1"}}, replies_.callback());
  auto got = replies_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(got[0].value(), "\"k1\"");
  EXPECT_NE(replies_.thread(0), std::this_thread::get_id());
}

TEST_F(DispatcherTest, BadArgumentsNeverReachTheHandler) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(dispatcher_.register_async("imap_list_messages", [&](Args) -> asio::awaitable<Reply> {
    ++calls;
    co_return reply_null();
  }));
  // Each limit misses u32 in its own way: 4294967296 is one above the largest value, -1 is below
  // zero and 2.5 is not an integer. The fourth request, after the loop, leaves out accountId.
  for (json limit : {json(4294967296ull), json(-1), json(2.5)}) {
    dispatcher_.invoke("imap_list_messages", json{{"accountId", "a"}, {"mailbox", "INBOX"}, {"limit", limit}},
                       replies_.callback());
  }
  dispatcher_.invoke("imap_list_messages", json{{"mailbox", "INBOX"}}, replies_.callback());
  auto got = replies_.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  for (const Reply& r : got) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("invalid args `")) << r.error().message;
  }
  // Read only after all four replies are in, so a late handler run cannot slip past the check.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(DispatcherTest, ReplyTextPassesThroughByteForByte) {
  // The keys are out of alphabetical order and one value is not ASCII. Parsing this into
  // nlohmann::json and writing it again would put "a" first, so equality shows that the text was
  // not rebuilt.
  const std::string text = R"({"z":1,"a":[true,null],"m":"é"})";
  ASSERT_TRUE(dispatcher_.register_async("offline_inventory",
                                         [&](Args) -> asio::awaitable<Reply> { co_return text; }));
  dispatcher_.invoke("offline_inventory", json::object(), replies_.callback());
  EXPECT_EQ(replies_.wait_for(1)[0].value(), text);
}

TEST_F(DispatcherTest, ThrowingHandlersStillAnswerOnce) {
  ASSERT_TRUE(dispatcher_.register_async("offline_blob_stats", [](Args) -> asio::awaitable<Reply> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
    // would leave the plain call instead of coming out of the awaited task.
    co_return reply_null();
  }));
  ASSERT_TRUE(dispatcher_.register_sync("window_hide", [](const Args&) -> Reply { throw std::runtime_error("bang"); }));
  dispatcher_.invoke("window_hide", json::object(), replies_.callback());
  dispatcher_.invoke("offline_blob_stats", json::object(), replies_.callback());
  auto got = replies_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // The order is fixed: window_hide is a main-thread command and answers inside its invoke, before
  // the task is even started.
  EXPECT_EQ(got[0].error().message, "bang");
  EXPECT_EQ(got[1].error().message, "boom");
}

TEST_F(DispatcherTest, ManyConcurrentRequestsEachGetOneReply) {
  ASSERT_TRUE(dispatcher_.register_async("get_credential", [](Args args) -> asio::awaitable<Reply> {
    auto key = args.text("key");
    // Suspends and queues the rest of the handler on its executor, so requests can interleave.
    // Args is taken by value and therefore lives in the coroutine frame across the suspension.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return reply_text(*key);
  }));
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i)
    dispatcher_.invoke("get_credential", json{{"key", std::to_string(i)}}, replies_.callback());
  auto got = replies_.wait_for(kRequests);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRequests));
  std::vector<std::string> values;
  for (const Reply& r : got) values.push_back(r.value());
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  // Every request has its own key, "0" to "199". One lost reply plus one repeated reply would
  // still make 200 in total, but only 199 distinct values.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kRequests));
}

TEST_F(DispatcherTest, ArgumentsAsText) {
  ASSERT_TRUE(dispatcher_.register_sync("tray_set_unread_count", [](const Args& args) -> Reply {
    return std::to_string(args.u32("count").value());
  }));
  // 4294967295 is the largest u32, so this covers the upper edge that is still accepted.
  dispatcher_.invoke_text("tray_set_unread_count", R"({"count":4294967295})", replies_.callback());
  dispatcher_.invoke_text("tray_set_unread_count", R"({"count":)", replies_.callback());
  dispatcher_.invoke_text("get_simulate_offline", "", replies_.callback());
  // The text is broken JSON too, yet the expected answer is "not found": the name is looked up
  // before the arguments are parsed.
  dispatcher_.invoke_text("NOPE", "{", replies_.callback());
  // A key written twice counts once, with its last value.
  dispatcher_.invoke_text("tray_set_unread_count", R"({"count":-1,"count":7})", replies_.callback());
  auto got = replies_.wait_for(5);
  ASSERT_EQ(got.size(), 5u);
  // The indexes follow the order of the calls, so this is the request with the repeated key: -1
  // alone would be refused as u32, but the later 7 replaces it.
  EXPECT_EQ(got[4].value(), "7");
  EXPECT_EQ(got[0].value(), "4294967295");
  ASSERT_FALSE(got[1]);
  EXPECT_TRUE(got[1].error().message.starts_with("command tray_set_unread_count received arguments that are not JSON: "))
      << got[1].error().message;
  EXPECT_EQ(got[2].error().message, "command get_simulate_offline is not available yet");
  EXPECT_EQ(got[3].error().message, "Command NOPE not found");
}

TEST_F(DispatcherTest, RawByteBody) {
  // Neither command has a handler here. The first is still refused for its `text` argument, which
  // shows that arguments are read before the handler is looked for; the second gets past that
  // step.
  dispatcher_.invoke_bytes("tray_set_tooltip", replies_.callback());
  dispatcher_.invoke_bytes("window_hide", replies_.callback());
  auto got = replies_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].error().message,
            "invalid args `text` for command `tray_set_tooltip`: command tray_set_tooltip expected a value for key "
            "text but the IPC call used a bytes payload");
  EXPECT_EQ(got[1].error().message, "command window_hide is not available yet");
}

TEST_F(DispatcherTest, RegistrationIsChecked) {
  auto sync = [](const Args&) -> Reply { return reply_null(); };
  auto task = [](Args) -> asio::awaitable<Reply> { co_return reply_null(); };
  EXPECT_EQ(dispatcher_.register_sync("no_such", sync).error().message, "Command no_such not found");
  EXPECT_EQ(dispatcher_.register_sync("get_credential", sync).error().message, "command get_credential runs as a task");
  EXPECT_EQ(dispatcher_.register_async("window_hide", task).error().message,
            "command window_hide runs on the main thread");
  // An empty handler is refused and leaves the name free, so the valid registration below still
  // succeeds. The one after that is then the duplicate.
  EXPECT_FALSE(dispatcher_.register_async("get_credential", AsyncHandler{}));
  EXPECT_FALSE(dispatcher_.is_registered("get_credential"));
  EXPECT_TRUE(dispatcher_.register_async("get_credential", task));
  EXPECT_TRUE(dispatcher_.is_registered("get_credential"));
  EXPECT_EQ(dispatcher_.register_async("get_credential", task).error().message,
            "command get_credential is registered twice");
}

// A task that the runtime drops unrun (shut-down) still answers, once.
TEST(DispatcherShutdown, DroppedTaskAnswersOnce) {
  // Declared outside the block so that it outlives the dispatcher and the runtime, whose teardown
  // may be what delivers the reply.
  Replies replies;
  {
    runtime::Runtime runtime(2);
    Dispatcher dispatcher(runtime);
    ASSERT_TRUE(dispatcher.register_async("offline_blob_stats",
                                          [](Args) -> asio::awaitable<Reply> { co_return reply_null(); }));
    // Stopped before the invoke, so the task is handed over to a runtime that no longer runs it.
    runtime.stop();
    dispatcher.invoke("offline_blob_stats", json::object(), replies.callback());
  }
  auto got = replies.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error().message, "command offline_blob_stats ended without a reply");
}

TEST(ReplyWriting, WritesCompactJsonAndReportsWriterErrors) {
  // nlohmann::json keeps object keys sorted, so "a" comes out before "b"; ordered_json below keeps
  // the order of insertion.
  EXPECT_EQ(to_reply(json{{"b", 1}, {"a", "x"}}).value(), R"({"a":"x","b":1})");
  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = nullptr;
  EXPECT_EQ(to_reply(ordered).value(), R"({"b":1,"a":null})");
  EXPECT_EQ(reply_text("a\"b\n\x01").value(), "\"a\\\"b\\n\\u0001\"");
  EXPECT_EQ(reply_null(), "null");
  EXPECT_EQ(reply_bool(false), "false");
  // The byte 0xff cannot occur in UTF-8, so the JSON writer rejects it, and the error must come
  // back as a failed Reply rather than as an exception.
  auto bad = reply_text(std::string("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("invalid UTF-8"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace velto::dispatch
