#include <gtest/gtest.h>

#include <algorithm>

#include "app/startup.hpp"
#include "base/utf8.hpp"
#include "config/app_config.hpp"

namespace {

using velto::config::parse_semver;
using velto::config::SemVer;

TEST(AppConfig, IdentityAndPackageRecord) {
  auto c = velto::config::build_application_config(nullptr);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->product_name, "velto-offline");
  EXPECT_EQ(c->version, "4.0.172");
  EXPECT_EQ(c->identifier, "com.morvask-software.velto-offline");
  EXPECT_FALSE(c->main_binary_name.has_value());
  EXPECT_EQ(c->package.name, "velto-offline");
  EXPECT_EQ(c->package.package_name, "velto-offline");
  EXPECT_EQ(c->package.authors, "");
  EXPECT_EQ(c->package.version, (SemVer{4, 0, 172, "", ""}));
  // 48 characters, 50 bytes: the dash is U+2014.
  EXPECT_EQ(c->package.description.size(), 50u);
  EXPECT_EQ(velto::utf8::to_utf16(c->package.description).size(), 48u);
}

TEST(AppConfig, DeclaresNoWindowTrayOrPolicy) {
  auto c = velto::config::build_application_config(nullptr);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->declared_windows.empty());
  EXPECT_FALSE(c->declares_tray_icon);
  EXPECT_FALSE(c->global_page_api);
  EXPECT_FALSE(c->security.content_security_policy.has_value());
  EXPECT_FALSE(c->security.asset_protocol_enabled);
  EXPECT_TRUE(c->security.asset_protocol_scope.empty());
  EXPECT_EQ(c->frontend_dist, "../WebContent");
  EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppConfig, DefaultWindowIconIsOpaque32By32) {
  auto c = velto::config::build_application_config(nullptr);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->default_window_icon.has_value());
  const auto& icon = *c->default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 0xff) << "pixel " << i / 4;
  // Not one flat colour.
  EXPECT_NE(std::count(icon.rgba.begin(), icon.rgba.end(), icon.rgba[0]), 4096);
}

TEST(AppConfig, BuiltOnTheStartThreadWithTheAssetsHandedIn) {
  const auto* marker = reinterpret_cast<const velto::platform::AssetTable*>(0x1000);
  auto c = velto::app::build_config_on_start_thread(marker);
  EXPECT_EQ(c.assets, marker);
  EXPECT_EQ(c.identifier, "com.morvask-software.velto-offline");
}

struct SemverCase {
  const char* text;
  bool ok;
  SemVer want;
};

TEST(AppConfig, SemverForms) {
  const SemverCase cases[] = {
      {"4.0.172", true, {4, 0, 172, "", ""}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"1.2.3-beta.1", true, {1, 2, 3, "beta.1", ""}},
      {"1.2.3+build.5", true, {1, 2, 3, "", "build.5"}},
      {"1.2.3-rc-1+x", true, {1, 2, 3, "rc-1", "x"}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.x", false, {}},
      {"1..3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3+", false, {}},
      {"1.2.3-a_b", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3-rc.01", false, {}},
      {"1.2.3-0.10", true, {1, 2, 3, "0.10", ""}},
      {"1.2.3-0a", true, {1, 2, 3, "0a", ""}},
      {"1.2.3+001", true, {1, 2, 3, "", "001"}},
      {"", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_semver(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
