// A GError's message as our error texts carry it, with the GError freed: one
// hand-off for every GLib/GIO call of this module.
#pragma once

#include <string>
#include <string_view>

#include <glib.h>

namespace velto::platform {

// The message of `error` (which is freed here), or `fallback` when there is
// no error or it carries no message.
inline std::string take_gerror_message(GError* error, std::string_view fallback) {
  std::string text = error && error->message && *error->message ? std::string(error->message) : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

}  // namespace velto::platform
