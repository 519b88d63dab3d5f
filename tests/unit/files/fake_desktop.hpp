// Fakes of the platform's launcher, dialogs and clipboard: they record what
// the code under test asked for and answer as the test set them up.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_ui.hpp"
#include "platform/launcher.hpp"

namespace velto::test {

class FakeLauncher final : public platform::Launcher {
 public:
  struct Call {
    std::string kind;  // "default", "entry" or "spawn"
    std::string what;  // the target, entry or program
    std::string file;  // the file handed to an entry or program
  };

  FakeLauncher() { platform::set_launcher(this); }
  ~FakeLauncher() override { platform::set_launcher(nullptr); }

  Result<void> open_default(std::string_view target) override { return record({"default", std::string(target), ""}); }
  Result<void> launch_entry(const std::filesystem::path& entry, const std::filesystem::path& file) override {
    return record({"entry", entry.string(), file.string()});
  }
  Result<void> spawn_program(const std::filesystem::path& program, const std::filesystem::path& file) override {
    return record({"spawn", program.string(), file.string()});
  }

  std::vector<Call> calls() {
    std::lock_guard g(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard g(lock_);
    calls_.clear();
  }
  // Calls of these kinds fail with "refused by the fake".
  std::vector<std::string> failing;

 private:
  Result<void> record(Call c) {
    std::lock_guard g(lock_);
    const bool fails = std::find(failing.begin(), failing.end(), c.kind) != failing.end();
    const bool is_default = c.kind == "default";
    calls_.push_back(std::move(c));
    // The default hand-over's failures carry their prefix, as the real one's do.
    if (fails) return fail(is_default ? "open failed: refused by the fake" : "refused by the fake");
    return {};
  }
  std::mutex lock_;
  std::vector<Call> calls_;
};

class FakeDialogs final : public platform::FileDialogs {
 public:
  FakeDialogs() { platform::set_file_dialogs(this); }
  ~FakeDialogs() override { platform::set_file_dialogs(nullptr); }

  void pick_save_path(platform::SaveDialogRequest request, platform::PathAnswer answer) override {
    {
      std::lock_guard g(lock_);
      save_requests.push_back(request);
    }
    answer(save_answer);
  }
  void pick_program(platform::PathAnswer answer) override {
    if (drop_program_answer) return;  // as when the loop ends with the dialog open
    answer(program_answer);
  }

  std::optional<std::filesystem::path> save_answer;
  std::optional<std::filesystem::path> program_answer;
  bool drop_program_answer = false;
  std::vector<platform::SaveDialogRequest> save_requests;

 private:
  std::mutex lock_;
};

class FakeClipboard final : public platform::Clipboard {
 public:
  FakeClipboard() { platform::set_clipboard(this); }
  ~FakeClipboard() override { platform::set_clipboard(nullptr); }
  Result<void> set_text(std::string_view text) override {
    if (fails) return fail("held by someone else");
    content = std::string(text);
    return {};
  }
  std::optional<std::string> content;
  bool fails = false;
};

}  // namespace velto::test
