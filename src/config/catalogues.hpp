// The permission catalogues of the shell's twelve built-in plug-ins and the
// one capability of the application, from which the permission table is
// formed at start-up.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "config/permissions.hpp"

namespace velto::config {

// The labels of the application's two windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNotifyWindow = "notify_center";

// Every catalogue: for each plug-in command c, the pair "allow-"/"deny-" + c
// with "_" turned into "-", each naming c alone; the default group in its own
// member order; the opener's "allow-default-urls" with the four URL values.
Catalogues build_catalogues();

// The application's capability: the windows "main" and "notify_center", local
// pages only, granted "core:default", "core:window:allow-hide",
// "opener:default" and "autostart:default".
const Capability& application_capability();

// The catalogues resolved against the application's capability.
Result<CapabilityTable> build_capability_table();

}  // namespace velto::config
