// Texts shared by copies of a record.
#include "records/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velto::records {
namespace {

TEST(SharedText, CopiesShareOneBufferAndAssigningLeavesTheOthers) {
  SharedText a = std::string("BEGIN:VEVENT\nUID:x\nEND:VEVENT");
  const SharedText b = a;
  // Compares addresses, not contents: equal texts in two buffers would fail here.
  EXPECT_EQ(a.data(), b.data());
  // Assigning must give `a` a text of its own; writing into the shared buffer would change `b`
  // too.
  a = "other";
  EXPECT_EQ(a, "other");
  EXPECT_EQ(b, "BEGIN:VEVENT\nUID:x\nEND:VEVENT");
  a.clear();
  EXPECT_TRUE(a.empty());
  // 12 + 1 + 5 + 1 + 10 characters, counting both line feeds.
  EXPECT_EQ(b.size(), 29u);
}

TEST(SharedText, ReadsLikeTheTextItHolds) {
  // Without any text given, it must still hand out a valid empty string.
  const SharedText empty;
  EXPECT_EQ(empty, "");
  EXPECT_EQ(empty.str(), std::string());
  EXPECT_STREQ(empty.c_str(), "");

  const SharedText t(std::string_view("a,b;c"));
  EXPECT_EQ(t, std::string("a,b;c"));
  EXPECT_EQ(t, std::string_view("a,b;c"));
  EXPECT_EQ(t, SharedText("a,b;c"));
  EXPECT_NE(t, SharedText("a,b"));
  EXPECT_EQ(t.find(";"), 3u);
  EXPECT_EQ(t.substr(2, 1), "b");
  // Needs an implicit conversion, so a shared text can be passed where a const std::string& is
  // expected.
  const std::string& ref = t;
  EXPECT_EQ(ref, "a,b;c");
}

}  // namespace
}  // namespace velto::records
