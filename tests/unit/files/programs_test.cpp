// The scan of installed programs over a fixture desktop: which entries are
// listed, which entry wins an id, the order of labels, and the cache.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/programs.hpp"
#include "support/desktop_fixture.hpp"
#include "support/temp_home.hpp"

namespace velto::files {
namespace {

namespace fs = std::filesystem;

// Each test starts from its own temporary home and a fixture desktop laid over it. A test writes
// entries into the user or system applications folder, then reads them back through a scan or the
// cached list and compares labels, since labels show both membership and order.
class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    desktop_.apply();
  }

  std::string entry(const std::string& name, const std::string& field = "%f", const std::string& extra = "") {
    return desktop_.handler_body(name, "h", field, extra);
  }

  static std::vector<std::string> labels(const std::vector<InstalledProgram>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.label);
    return out;
  }

  test::TempHome home_;
  // Built from home_, so it has to stay declared after it: members are constructed in declaration
  // order.
  test::DesktopFixture desktop_{home_};
};

TEST_F(ProgramsTest, OnlyShownEntriesThatTakeAFile) {
  const fs::path user = desktop_.user_apps();
  desktop_.add_entry(user, "files.desktop", entry("Takes files", "%F"));
  desktop_.add_entry(user, "uri.desktop", entry("Takes a URI", "%u"));
  desktop_.add_entry(user, "nofield.desktop", entry("No field code", ""));
  desktop_.add_entry(user, "nodisplay.desktop", entry("Not displayed", "%f", "NoDisplay=true\n"));
  desktop_.add_entry(user, "tryexec.desktop", entry("Missing TryExec", "%f", "TryExec=/nonexistent/tool\n"));
  desktop_.add_entry(user, "noexec.desktop",
                     "Type=Application\nName=Missing program\nExec=/nonexistent/tool %f\n");
  desktop_.add_entry(user, "link.desktop", "Type=Link\nName=A link\nURL=https://example.org/\n");
  desktop_.add_entry(user, "broken.desktop", "this is not a desktop entry");
  desktop_.add_entry(user, "other-desktop.desktop", entry("Elsewhere only", "%f", "OnlyShowIn=NoSuchDesktop;\n"));
  std::ofstream(user / "readme.txt") << "not an entry";

  const auto list = scan_installed_programs();
  // Two of the ten files survive. They come back by label, not in the order added: "Takes a URI"
  // precedes "Takes files" because "a" sorts before "f".
  EXPECT_EQ(labels(list), (std::vector<std::string>{"Takes a URI", "Takes files"}));
  for (const auto& p : list) {
    // The id handed out is the entry's full path, not the desktop id that decides which entry
    // shadows another.
    EXPECT_EQ(p.id, p.path);
    EXPECT_EQ(p.source, "xdg-user");
    EXPECT_TRUE(fs::path(p.path).is_absolute());
  }
}

TEST_F(ProgramsTest, TheFirstEntryOfAnIdWins) {
  const fs::path user = desktop_.user_apps();
  const fs::path sys = desktop_.system_apps();
  desktop_.add_entry(sys, "editor.desktop", entry("System editor"));
  const fs::path mine = desktop_.add_entry(user, "editor.desktop", entry("My editor"));
  desktop_.add_entry(sys, "viewer.desktop", entry("Viewer"));
  // A hidden entry still claims its id, so the system's viewer.desktop does not show in its place.
  desktop_.add_entry(user, "viewer.desktop", "Type=Application\nName=Viewer\nHidden=true\n");  // removed for this user
  // A sub-folder joins the id with a dash: kde/tool.desktop becomes kde-tool.desktop, the same id
  // as the user entry added next, which wins.
  desktop_.add_entry(sys, "kde/tool.desktop", entry("Tool in a sub-folder"));
  desktop_.add_entry(user, "kde-tool.desktop", entry("Tool by the same id"));

  const auto list = scan_installed_programs();
  ASSERT_EQ(labels(list), (std::vector<std::string>{"My editor", "Tool by the same id"}));
  EXPECT_EQ(list[0].path, mine.string());
  EXPECT_EQ(list[0].source, "xdg-user");

  // Without the user entry the system one shows, with its own source.
  fs::remove(mine);
  // A direct scan reads the folders again, so the removal shows without any refresh.
  const auto again = scan_installed_programs();
  ASSERT_EQ(labels(again), (std::vector<std::string>{"System editor", "Tool by the same id"}));
  EXPECT_EQ(again[0].source, "xdg-system");
}

TEST_F(ProgramsTest, LabelsSortedCaseFoldedStableForTies) {
  // Visiting order within a folder is by id: a-alpha (Alpha) before b-alpha (alpha).
  desktop_.add_entry(desktop_.user_apps(), "c.desktop", entry("beta"));
  desktop_.add_entry(desktop_.user_apps(), "b-alpha.desktop", entry("alpha"));
  desktop_.add_entry(desktop_.user_apps(), "a-alpha.desktop", entry("Alpha"));
  desktop_.add_entry(desktop_.system_apps(), "d.desktop", entry("\xC3\x84pfel"));  // Äpfel sorts after "b" by bytes
  desktop_.add_entry(desktop_.system_apps(), "e.desktop", entry("Zebra"));
  // Folding makes "Alpha" and "alpha" equal, so they keep their visiting order. It also puts
  // "beta" before "Zebra"; by plain bytes "Z" (0x5A) would precede "b" (0x62). The first byte of
  // "Ä" is 0xC3, above every ASCII letter, hence last.
  EXPECT_EQ(labels(scan_installed_programs()),
            (std::vector<std::string>{"Alpha", "alpha", "beta", "Zebra", "\xC3\x84pfel"}));
}

TEST_F(ProgramsTest, CachedUntilRefreshed) {
  desktop_.add_entry(desktop_.user_apps(), "one.desktop", entry("One"));
  // Starts with a refresh, so that a list kept from an earlier test in the same process cannot
  // answer.
  EXPECT_EQ(labels(list_installed_programs(true)), (std::vector<std::string>{"One"}));
  desktop_.add_entry(desktop_.user_apps(), "two.desktop", entry("Two"));
  // two.desktop is already on disk here, but the kept list answers until a refresh replaces it.
  EXPECT_EQ(labels(list_installed_programs(false)), (std::vector<std::string>{"One"}));
  EXPECT_EQ(labels(list_installed_programs(true)), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(labels(list_installed_programs(false)), (std::vector<std::string>{"One", "Two"}));
}

TEST_F(ProgramsTest, EncodedKeysInOrder) {
  const std::vector<InstalledProgram> list = {{"/a/x.desktop", "X \"quoted\"", "/a/x.desktop", "xdg-user"}};
  // Compared as text, so the order of keys, the escaped quotes and the absence of spaces all
  // count. An empty list must give an empty array.
  EXPECT_EQ(encode_programs(list),
            R"([{"id":"/a/x.desktop","label":"X \"quoted\"","path":"/a/x.desktop","source":"xdg-user"}])");
  EXPECT_EQ(encode_programs({}), "[]");
}

}  // namespace
}  // namespace velto::files
