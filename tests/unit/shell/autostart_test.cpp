#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell_autostart.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using velto::platform::autostart_entry_text;

TEST(Autostart, EntryTextQuotesTheExecutable) {
  struct Case {
    const char* exe;
    const char* exec_line;
  };
  const Case cases[] = {
      {"/usr/bin/velto-offline", "Exec=/usr/bin/velto-offline\n"},
      {"/opt/velto all/velto-offline", "Exec=\"/opt/velto all/velto-offline\"\n"},
      {"/opt/a$b/x", "Exec=\"/opt/a\\\\$b/x\"\n"},
      {"/opt/a\"b/x", "Exec=\"/opt/a\\\\\"b/x\"\n"},
      {"/opt/a\\b/x", "Exec=\"/opt/a\\\\\\\\b/x\"\n"},
      {"/opt/a`b/x", "Exec=\"/opt/a\\\\`b/x\"\n"},
      {"/opt/100%/x", "Exec=/opt/100%%/x\n"},
      {"/opt/a;b/x", "Exec=\"/opt/a;b/x\"\n"},
  };
  for (const auto& c : cases) {
    auto text = autostart_entry_text("velto-offline", c.exe);
    ASSERT_TRUE(text.has_value()) << c.exe;
    EXPECT_NE(text->find(c.exec_line), std::string::npos) << c.exe << "\n" << *text;
    EXPECT_EQ(text->rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
    EXPECT_NE(text->find("\nName=velto-offline\n"), std::string::npos);
  }
}

TEST(Autostart, RefusesPathsItCannotWriteSafely) {
  EXPECT_FALSE(autostart_entry_text("velto-offline", "/opt/a\nExec=/bin/evil").has_value());
  EXPECT_FALSE(autostart_entry_text("velto-offline", "").has_value());
  EXPECT_FALSE(velto::platform::autostart_entry_path("../x").has_value());
  EXPECT_FALSE(velto::platform::autostart_entry_path("").has_value());
}

TEST(Autostart, EnableDisableRoundTrip) {
  velto::test::TempHome home;
  home.apply();
  const fs::path config = home.home() / ".config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const fs::path entry = config / "autostart" / "velto-offline.desktop";

  EXPECT_EQ(velto::platform::autostart_is_enabled("velto-offline").value_or(true), false);
  EXPECT_TRUE(velto::platform::autostart_disable("velto-offline").has_value());  // nothing there is fine
  ASSERT_TRUE(velto::platform::autostart_enable("velto-offline").has_value());
  EXPECT_EQ(velto::platform::autostart_is_enabled("velto-offline").value_or(false), true);
  std::ifstream in(entry);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto exe = fs::read_symlink("/proc/self/exe");
  EXPECT_NE(ss.str().find(autostart_entry_text("velto-offline", exe).value()), std::string::npos);
  ASSERT_TRUE(velto::platform::autostart_enable("velto-offline").has_value());  // again: replaced
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  ASSERT_TRUE(velto::platform::autostart_disable("velto-offline").has_value());
  EXPECT_FALSE(fs::exists(entry));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
