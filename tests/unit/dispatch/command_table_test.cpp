// The command table's invariants: exact name matching, run modes, arguments.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dispatch/command_table.hpp"

namespace velto::dispatch {
namespace {

// Checks the command table against itself and against a few known rows. One walk proves that names
// are unique and counts run modes, and a second proves that the argument ranges lie end to end in
// kArgTable. The lookup tests tie find_command to positions in kCommands, and the spot checks pin
// single modes, argument types and shared_state flags.
TEST(CommandTable, HoldsEveryCommandOnceWithNineteenOnTheMainThread) {
  // Both totals are fixed numbers, so adding or removing a command, or moving one to or from the
  // main thread, means updating them here.
  EXPECT_EQ(kCommandCount, 149u);
  std::set<std::string_view> names;
  std::size_t main_thread = 0;
  for (const CommandInfo& c : kCommands) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    if (c.mode == RunMode::main_thread) ++main_thread;
  }
  EXPECT_EQ(main_thread, 19u);
}

TEST(CommandTable, ArgumentRangesTileTheArgumentArray) {
  std::size_t next = 0;
  for (const CommandInfo& c : kCommands) {
    // Each range must start where the previous one ended: after commands with 3 and 1 arguments,
    // the next first_arg must be 4. A gap or an overlap fails at the first command it shifts.
    EXPECT_EQ(c.first_arg, next) << c.name;
    next += c.arg_count;
    std::set<std::string_view> keys;
    for (const ArgInfo& a : args_of(c)) {
      EXPECT_TRUE(keys.insert(a.key).second) << c.name << " repeats " << a.key;
      // Holds in both directions: a record argument must name its kind, and an argument of another
      // type must carry RecordKind::none.
      EXPECT_EQ(a.type == ArgType::record, a.record != RecordKind::none) << c.name << "." << a.key;
    }
  }
  EXPECT_EQ(next, std::size(kArgTable));
}

TEST(CommandTable, FindsEveryNameExactly) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    auto found = find_command(kCommands[i].name);
    ASSERT_TRUE(found) << kCommands[i].name;
    EXPECT_EQ(*found, i);
  }
}

TEST(CommandTable, NoCaseFoldingTrimmingOrPrefixMatch) {
  for (std::string_view name : {"IMAP_LIST_MESSAGES", "imap_list_messages ", " imap_list_messages", "imap_list",
                                "imap_list_messagesx", "", "Imap_list_messages", "imap_list_messages\n"}) {
    EXPECT_FALSE(find_command(name)) << '"' << name << '"';
  }
}

TEST(CommandTable, SpotChecks) {
  // Dereferences the lookup unchecked, so pass only names that the table holds.
  auto at = [](std::string_view name) -> const CommandInfo& { return kCommands[*find_command(name)]; };

  const CommandInfo& list = at("imap_list_messages");
  EXPECT_EQ(list.mode, RunMode::task);
  EXPECT_TRUE(list.shared_state);
  ASSERT_EQ(list.arg_count, 3);
  EXPECT_EQ(args_of(list)[0].key, "accountId");
  EXPECT_EQ(args_of(list)[1].key, "mailbox");
  EXPECT_EQ(args_of(list)[2].key, "limit");
  EXPECT_EQ(args_of(list)[2].type, ArgType::opt_u32);

  EXPECT_EQ(at("copy_to_clipboard").mode, RunMode::main_thread);
  EXPECT_EQ(at("blob_exists").mode, RunMode::main_thread);
  EXPECT_EQ(at("blob_stage").mode, RunMode::task);
  EXPECT_EQ(at("js_log").mode, RunMode::task);
  EXPECT_EQ(at("console_log_append").mode, RunMode::main_thread);
  EXPECT_EQ(args_of(at("imap_probe_imaps"))[1].type, ArgType::u16);
  EXPECT_EQ(args_of(at("imap_save_draft"))[1].record, RecordKind::send_request);
  EXPECT_EQ(args_of(at("notify_center_push"))[0].record, RecordKind::notify_item);
  EXPECT_EQ(args_of(at("extract_attachment_text"))[0].type, ArgType::byte_list);
  EXPECT_EQ(args_of(at("offline_attachment_text_process_batch"))[0].type, ArgType::u32);
  EXPECT_TRUE(at("oauth_start").shared_state);
  EXPECT_FALSE(at("offline_body_get").shared_state);
  EXPECT_FALSE(at("imap_probe_imaps").shared_state);
  EXPECT_EQ(at("offline_body_wipe_all").arg_count, 0);
}

}  // namespace
}  // namespace velto::dispatch
