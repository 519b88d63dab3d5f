// The process's desktop as the commands reach it: the desktop (windowed
// shell or headless driver) and the notification centre built on it,
// installed once at start-up; and the road by which task commands do their
// window work on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/notify_center.hpp"
#include "platform/desktop.hpp"
#include "runtime/detail/waiter.hpp"

namespace velto::app {

struct DesktopServices {
  platform::Desktop& desktop;
  NotifyCenter& notify_center;
};

// Installs `desktop` as the process's desktop and builds the notification
// centre on it. Once, before the first command; `desktop` lives until the
// process ends. A second call is ignored.
void install_desktop(platform::Desktop& desktop);
// The installed services; null before install_desktop (no windows, no tray).
DesktopServices* desktop_services();

// Runs `fn` on the desktop's main thread and resumes the calling coroutine
// with its result, without blocking a worker. The work runs to its end once
// posted; a loop that has already ended drops it, and the waiting coroutine
// with it. A plain function: hold the awaitable in a named local, then await it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_main_thread(platform::Desktop& desktop, F fn) {
  using R = std::invoke_result_t<F&>;
  auto enqueue = [&desktop, fn = std::move(fn)](std::shared_ptr<runtime::detail::Waiter<R>> waiter) mutable {
    desktop.post([waiter = std::move(waiter), fn = std::move(fn)]() mutable { waiter->complete(fn()); });
  };
  // Work already handed to the main thread cannot be called back.
  auto ignore_cancel = [](const std::shared_ptr<runtime::detail::Waiter<R>>&) {};
  return runtime::detail::suspend<R>(std::move(enqueue), std::move(ignore_cancel));
}

}  // namespace velto::app
