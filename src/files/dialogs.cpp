#include "files/dialogs.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/desktop_ui.hpp"
#include "platform/user_dirs.hpp"

namespace velto::files {
namespace fs = std::filesystem;
namespace {

using Answer = std::optional<fs::path>;

// Hands a dialog's answer to the awaiting task once, on the task's executor.
// Dropped without an answer, it answers "nothing".
template <class Handler>
class AnswerOnce {
 public:
  explicit AnswerOnce(Handler handler) : state_(std::make_shared<State>()) {
    auto executor = asio::get_associated_executor(handler);
    state_->work = asio::prefer(asio::any_io_executor(executor), asio::execution::outstanding_work.tracked);
    state_->handler.emplace(std::move(handler));
  }
  AnswerOnce(AnswerOnce&&) noexcept = default;
  AnswerOnce& operator=(AnswerOnce&&) noexcept = default;
  ~AnswerOnce() {
    if (state_) deliver(std::nullopt);
  }

  void operator()(Answer answer) { deliver(std::move(answer)); }

 private:
  struct State {
    std::mutex lock;
    std::optional<Handler> handler;
    asio::any_io_executor work;
  };

  void deliver(Answer answer) {
    std::optional<Handler> taken;
    asio::any_io_executor work;
    {
      std::lock_guard guard(state_->lock);
      if (!state_->handler) return;
      taken.emplace(std::move(*state_->handler));
      state_->handler.reset();
      work = std::move(state_->work);
    }
    // Never resume the task inside the dialog's own call stack.
    asio::post(work, [h = std::move(*taken), answer = std::move(answer)]() mutable {
      std::move(h)(std::move(answer));
    });
  }

  std::shared_ptr<State> state_;
};

template <class Start>
asio::awaitable<Answer> await_dialog(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      [](auto handler, Start begin) {
        using H = decltype(handler);
        begin(platform::PathAnswer(AnswerOnce<H>(std::move(handler))));
      },
      asio::use_awaitable, std::move(start));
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

asio::awaitable<Answer> pick_program() {
  asio::awaitable<Answer> dialog = await_dialog(ProgramStart{});
  co_return co_await std::move(dialog);
}

}  // namespace velto::files
