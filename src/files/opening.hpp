// Opening links and files with the desktop's default handler. Links come from
// displayed mail, so open_url hands over only web, mail and phone addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::files {

inline constexpr const char* kOpenedReply = "opened";

// Hands `target` to the default handler and waits for the hand-over (not for
// the handler to end): an absolute path as a file URI, anything else as sent.
// Errors read "open failed: {reason}". Blocks.
Result<void> open_with_default_program(std::string_view target);

// True for http, https, mailto and tel addresses (the scheme before the first
// ":", without regard to case).
bool is_openable_link(std::string_view url);

// open_url: http, https, mailto and tel addresses only (scheme without regard
// to case); anything else is refused before anything is handed over. Errors
// read "open failed: {reason}". Blocks.
Result<void> open_url(std::string_view url);

}  // namespace velto::files
