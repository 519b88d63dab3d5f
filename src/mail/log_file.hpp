// Appending whole lines to the mail logs: one open, one write, one close.
#pragma once

#include <filesystem>
#include <string_view>

namespace velto::mail::detail {

// Opens for appending (created with mode 0600, a symbolic link is refused),
// writes `bytes` with one write call (continuing only after a short write) and
// closes. Gives false on any failure; callers ignore it.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velto::mail::detail
