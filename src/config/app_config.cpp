// Assembly of the application's constant configuration.
#include "config/app_config.hpp"

#include <charconv>
#include <cstdlib>

#include "config/catalogues.hpp"

namespace velto::config {
namespace {

// Parses version text, draws the window icon and assembles both with fixed strings and the
// permission table into the application's configuration. parse_semver peels the text from the
// right, build part first and then pre-release, checks both with valid_identifiers and passes the
// three remaining numbers to read_number. build_application_config returns the first error it
// meets, so a caller never gets a half-filled configuration.
bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty. In a pre-release part an identifier
// of digits only is a number and may not start with a zero; build identifiers
// are free-form.
bool valid_identifiers(std::string_view s, bool numbers_without_leading_zero) {
  // A separator with nothing after it is refused here: "1.2.3-" and "1.2.3+" both arrive as an
  // empty part.
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool digits_only = true;
    for (char c : part) {
      if (!is_ident_char(c)) return false;
      if (c < '0' || c > '9') digits_only = false;
    }
    // In a pre-release "0" and "0a" pass but "01" fails; a build part may hold "01".
    if (numbers_without_leading_zero && digits_only && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<std::uint64_t> read_number(std::string_view s, std::string_view what) {
  if (s.empty()) return fail("invalid version: empty {} number", what);
  if (s.size() > 1 && s[0] == '0') return fail("invalid version: leading zero in {} number", what);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first non-digit without an error, so "1x" is caught only by comparing
  // the end pointer. A value above 64 bits is caught by the error code.
  if (ec != std::errc() || end != s.data() + s.size()) return fail("invalid version: bad {} number", what);
  return value;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part must go first because it may contain hyphens: in "1.0.0+a-b" a search for the
  // dash would otherwise take "b" for a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail("invalid version: bad build part");
    core = core.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifier, so "1.0.0-a-b" gives the
  // pre-release "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return fail("invalid version: bad pre-release part");
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return fail("invalid version: expected MAJOR.MINOR.PATCH");
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return fail("invalid version: expected MAJOR.MINOR.PATCH");
  auto major = read_number(core.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = read_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = read_number(core.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

WindowIcon default_window_icon() {
  // A white envelope on a blue tile; every pixel opaque.
  WindowIcon icon;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      std::uint8_t r = 0x1f, g = 0x5f, b = 0xb4;
      const bool in_envelope = x >= 5 && x <= 26 && y >= 9 && y <= 23;
      if (in_envelope) {
        r = g = b = 0xff;
        // The flap: two diagonals meeting in the middle of the envelope.
        const int dx = x < 16 ? x - 5 : 26 - x;
        // Integer division gives each column one flap pixel. dx runs from 0 at either edge to 10
        // at columns 15 and 16, where 70 / 11 = 6 puts the tip in row 15.
        if (y - 9 == dx * 7 / 11) r = 0x1f, g = 0x5f, b = 0xb4;
      }
      // Four bytes a pixel, row by row: x = 1, y = 2 starts at (2 * 32 + 1) * 4 = 260.
      const std::size_t at = static_cast<std::size_t>((y * kIconSize + x) * 4);
      icon.rgba[at] = r;
      icon.rgba[at + 1] = g;
      icon.rgba[at + 2] = b;
      icon.rgba[at + 3] = 0xff;
    }
  }
  return icon;
}

Result<ApplicationConfig> build_application_config(const platform::AssetTable* assets) {
  ApplicationConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.frontend_dist = "../WebContent";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // The package record needs the version as numbers (4, 0 and 172), while c.version keeps the
  // text.
  auto version = parse_semver(kVersion);
  if (!version) return std::unexpected(version.error());
  c.package = PackageInfo{std::string(kProductName), *version, "", std::string(kDescription),
                          std::string(kProductName)};
  c.default_window_icon = default_window_icon();
  c.assets = assets;
  auto table = build_capability_table();
  if (!table) return std::unexpected(table.error());
  c.permissions = std::move(*table);
  return c;
}

}  // namespace velto::config
