// The shared client's cell: built once, a failed build reported and retried.
#include "http/shared_client.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velto::http {
namespace {

// Exercises a cell that builds one HTTP client on demand with the function it is given and hands
// that same client to later callers. A failed build is not kept: its error comes back with a
// prefix, and the next get() runs the builder again. Here three calls need two builds, one that
// fails and one that succeeds.
TEST(SharedClientCell, FailedBuildIsReportedAndTheNextCallTriesAgain) {
  int attempts = 0;
  SharedClientCell cell([&]() -> Result<std::shared_ptr<Client>> {
    if (++attempts == 1) return fail("no handles left");
    return Client::create();
  });
  auto first = cell.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "building the shared HTTP client failed: no handles left");
  auto second = cell.get();
  ASSERT_TRUE(second) << second.error().message;
  auto third = cell.get();
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get());
  EXPECT_EQ(attempts, 2);
}

TEST(SharedClientCell, ConcurrentFirstCallersGetOneClient) {
  // Atomic, so that the count holds even if the cell let two threads build at once.
  std::atomic<int> builds{0};
  SharedClientCell cell([&]() -> Result<std::shared_ptr<Client>> {
    ++builds;
    return Client::create();
  });
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own slot, and the reads wait for join().
  std::vector<Client*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto c = cell.get();
      seen[i] = c ? c->get() : nullptr;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (Client* c : seen) EXPECT_EQ(c, seen[0]);
  // Eight failed calls would also agree with each other, all being null.
  EXPECT_NE(seen[0], nullptr);
}

TEST(SharedClientCell, SharedOptionsComeFromDurations) {
  ClientOptions o = shared_client_options();
  EXPECT_TRUE(o.keep_connections);
  EXPECT_EQ(o.idle_close, std::chrono::seconds(90));
  EXPECT_EQ(o.max_kept, 8u);
  ASSERT_TRUE(o.tcp_keepalive);
  EXPECT_EQ(*o.tcp_keepalive, std::chrono::seconds(60));
  ASSERT_EQ(o.default_headers.size(), 1u);
  EXPECT_EQ(o.default_headers[0], (Header{"Accept", "*/*"}));
}

}  // namespace
}  // namespace velto::http
