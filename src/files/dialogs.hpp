// The file dialogs as a task awaits them. The dialogs live on the GTK main
// thread; the awaiting task resumes on its own executor with the answer. A
// dialog that can never answer (its work dropped when the loop ended) counts
// as a cancel, so no task waits forever on a lost answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace velto::files {

// The XDG download folder, else the home folder, else nothing.
std::optional<std::filesystem::path> default_save_folder();

// The save dialog with the suggested name, opening in `folder` when given:
// the chosen path, or nothing on a cancel or when no dialog can be shown.
asio::awaitable<std::optional<std::filesystem::path>> pick_save_path(std::string suggested_name,
                                                                     std::optional<std::filesystem::path> folder);

// The save dialog opening in default_save_folder(), looked up on the blocking
// pool.
asio::awaitable<std::optional<std::filesystem::path>> pick_save_path_in_default_folder(std::string suggested_name);

// The program dialog: the chosen path, or nothing.
asio::awaitable<std::optional<std::filesystem::path>> pick_program();

}  // namespace velto::files
