// Appending whole lines to the mail logs. The logs are written from coroutines
// on the runtime's workers, so a line costs one write on a descriptor kept
// open between lines, not a folder check and an open/close each time.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace velto::mail::detail {

// Opens for appending (created with mode 0600, a symbolic link is refused),
// writes `bytes` with one write call (continuing only after a short write) and
// closes. Gives false on any failure; callers ignore it.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);

// One log file held open for appending. The descriptor is reused while the file
// it names is still linked; once the file is removed (or another path is asked
// for) the next line opens the file afresh, so a log removed by hand or by a
// test starts again instead of writing into a deleted file. Lines from several
// threads are written one at a time, in the order they take the lock.
class OpenLog {
 public:
  OpenLog() = default;
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;
  ~OpenLog();

  // Appends to `path`.
  bool append(const std::filesystem::path& path, std::string_view bytes);
  // Appends to the file that `locate` names; `locate` is asked only when no
  // usable descriptor is held (it may create folders), nothing means the line
  // is lost.
  bool append_located(const std::function<std::optional<std::filesystem::path>()>& locate, std::string_view bytes);

 private:
  bool append_locked(const std::filesystem::path* wanted,
                     const std::function<std::optional<std::filesystem::path>()>* locate, std::string_view bytes);

  std::mutex mu_;
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace velto::mail::detail
