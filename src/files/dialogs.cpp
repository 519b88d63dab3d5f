// The file dialogs as awaitables: the desktop's dialog is started and the
// task waits for its one answer, a dropped answer counting as a cancel.
#include "files/dialogs.hpp"

#include <memory>
#include <utility>

#include "platform/desktop_ui.hpp"
#include "platform/user_dirs.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/runtime.hpp"

namespace velto::files {
namespace fs = std::filesystem;
namespace {

using Answer = std::optional<fs::path>;

using AnswerWaiter = std::shared_ptr<runtime::detail::Waiter<Answer>>;

// Hands a dialog's answer to the awaiting task once (the waiter resumes it on
// its own executor, never inside the dialog's call stack). Dropped without an
// answer, it answers "nothing": a dialog that never answers is a cancel.
class AnswerOnce {
 public:
  explicit AnswerOnce(AnswerWaiter waiter) : waiter_(std::move(waiter)) {}
  AnswerOnce(AnswerOnce&&) noexcept = default;
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  ~AnswerOnce() {
    if (waiter_) waiter_->complete(std::nullopt);
  }

  void operator()(Answer answer) {
    if (AnswerWaiter waiter = std::exchange(waiter_, nullptr)) waiter->complete(std::move(answer));
  }

 private:
  AnswerWaiter waiter_;
};

// A shown dialog cannot be called back: a cancelled task still waits for its
// answer.
struct IgnoreCancel {
  void operator()(const AnswerWaiter&) const {}
};

template <class Start>
asio::awaitable<Answer> await_dialog(Start start) {
  auto enqueue = [begin = std::move(start)](AnswerWaiter waiter) mutable {
    begin(platform::PathAnswer(AnswerOnce(std::move(waiter))));
  };
  return runtime::detail::suspend<Answer>(std::move(enqueue), IgnoreCancel{});
}

struct SaveStart {
  platform::SaveDialogRequest request;
  void operator()(platform::PathAnswer answer) {
    platform::file_dialogs().pick_save_path(std::move(request), std::move(answer));
  }
};

struct ProgramStart {
  void operator()(platform::PathAnswer answer) { platform::file_dialogs().pick_program(std::move(answer)); }
};

}  // namespace

std::optional<fs::path> default_save_folder() {
  if (auto downloads = platform::downloads_folder()) return downloads;
  return platform::home_folder();
}

asio::awaitable<Answer> pick_save_path(std::string suggested_name, std::optional<fs::path> folder) {
  SaveStart start{platform::SaveDialogRequest{std::move(suggested_name), std::move(folder)}};
  asio::awaitable<Answer> dialog = await_dialog(std::move(start));
  co_return co_await std::move(dialog);
}

asio::awaitable<Answer> pick_save_path_in_default_folder(std::string suggested_name) {
  // The lookup reads the user-dirs file and may ask the password database for
  // the home folder: blocking work, kept off the runtime's workers.
  asio::awaitable<Result<Answer>> lookup = runtime::run_blocking(&default_save_folder);
  Result<Answer> folder = co_await std::move(lookup);
  // Without an answer (the pool is shutting down) the dialog opens where the
  // desktop places it.
  std::optional<fs::path> start_in = folder ? std::move(*folder) : std::nullopt;
  asio::awaitable<Answer> dialog = pick_save_path(std::move(suggested_name), std::move(start_in));
  co_return co_await std::move(dialog);
}

asio::awaitable<Answer> pick_program() {
  asio::awaitable<Answer> dialog = await_dialog(ProgramStart{});
  co_return co_await std::move(dialog);
}

}  // namespace velto::files
