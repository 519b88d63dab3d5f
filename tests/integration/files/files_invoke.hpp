// What the local-files tests through velto-invoke share: a throwaway home, the
// driver, and replies as text.
#pragma once

#include <concepts>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velto::test {

class FilesInvokeTest : public ::testing::Test {
 protected:
  // Starts velto-invoke with `extra_env`; its standard error goes to stderr_file().
  void start(std::vector<std::string> extra_env = {}) {
    driver_.reset();
    std::filesystem::create_directories(home_.root());
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_, std::move(extra_env), stderr_file());
    ASSERT_TRUE(driver_->started());
  }

  // The reply's JSON text, or "ERR:" and the error text.
  std::string call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = driver_->call(cmd, args);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  static std::string quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }
  template <class P>
    requires std::same_as<P, std::filesystem::path>
  static std::string quoted(const P& p) {
    return quoted(std::string_view(p.native()));
  }

  static std::string read_file(const std::filesystem::path& p) { return read_text_file(p); }
  std::filesystem::path stderr_file() const { return home_.root() / "invoke-stderr.txt"; }
  std::string stderr_text() const { return read_file(stderr_file()); }

  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

}  // namespace velto::test
