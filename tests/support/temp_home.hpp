// A throwaway home for one test: HOME and the XDG folders point into a fresh
// temporary folder, removed again when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace velto::test {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-home-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) root_ = p;
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "home/.local/share"; }
  std::filesystem::path cache() const { return root_ / "home/.cache"; }

  // Points this process's environment here (before the code under test first reads it).
  void apply() const {
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
  }
  // "HOME=... XDG_DATA_HOME=... XDG_CACHE_HOME=..." for a child started through a shell.
  std::string env_prefix() const {
    std::filesystem::create_directories(home());
    return "HOME='" + home().string() + "' XDG_DATA_HOME='" + data().string() + "' XDG_CACHE_HOME='" +
           cache().string() + "'";
  }

 private:
  std::filesystem::path root_;
};

}  // namespace velto::test
