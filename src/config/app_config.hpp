// The application's constant configuration: identity, package record, window,
// security and bundle settings, the default window icon, the front-end's
// asset source and the permission table of the shell's built-in plug-ins.
// Built once at start-up and read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/permissions.hpp"

namespace velto::platform {
class AssetTable;
}

namespace velto::config {

inline constexpr std::string_view kProductName = "velto-offline";
inline constexpr std::string_view kVersion = "4.0.172";
inline constexpr std::string_view kIdentifier = "com.morvask-software.velto-offline";
// The name shown in window texts, the tray and log names; not part of the
// configuration proper but spelled here so that every user agrees.
inline constexpr std::string_view kDisplayName = "velto-all";
// U+2014 between the two halves: 48 characters, 50 bytes of UTF-8.
inline constexpr std::string_view kDescription = "velto-offline \xE2\x80\x94 velto-all with full offline mode";

inline constexpr int kIconSize = 32;
inline constexpr std::size_t kIconBytes = kIconSize * kIconSize * 4;

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty when absent
  std::string build;  // empty when absent
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (semver 2.0.0: numbers without
// leading zeros, identifiers of [0-9A-Za-z-]).
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A 32 x 32 image, RGBA with 8 bits a channel, rows from the top.
struct WindowIcon {
  int width = kIconSize;
  int height = kIconSize;
  std::array<std::uint8_t, kIconBytes> rgba{};
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none: pages are served without one
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;  // absent
  PackageInfo package;
  // Windows and the tray icon are made in code; the configuration declares none.
  std::vector<std::string> declared_windows;
  bool declares_tray_icon = false;
  bool global_page_api = false;
  SecuritySettings security;
  std::string frontend_dist;  // relative to the configuration at build time
  std::vector<std::string> bundle_icons;
  std::optional<WindowIcon> default_window_icon;
  // The embedded front-end, stored as handed in; not owned.
  const platform::AssetTable* assets = nullptr;
  // Which built-in plug-in operations each window may request.
  CapabilityTable permissions;
};

// Assembles the configuration, the permission table included. Reads no file
// and no environment variable.
Result<ApplicationConfig> build_application_config(const platform::AssetTable* assets);

// The program's window icon: opaque, drawn in code.
WindowIcon default_window_icon();

}  // namespace velto::config
