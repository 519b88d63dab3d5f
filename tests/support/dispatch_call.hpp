// Invokes one command through a dispatcher and waits, with a limit, for its
// single reply: the unit tests' road to the command handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/dispatcher.hpp"

namespace velto::test {

// The reply, or the error "<no reply>" when none came within the limit. The
// reply slot is shared with the callback, so a late reply lands safely.
inline dispatch::Reply call_command(dispatch::Dispatcher& dispatcher, std::string_view name, nlohmann::json args,
                                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<dispatch::Reply> reply;
  };
  auto slot = std::make_shared<Slot>();
  dispatcher.invoke(name, std::move(args), [slot](dispatch::Reply r) {
    std::lock_guard lock(slot->m);
    if (!slot->reply) slot->reply = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->reply.has_value(); })) return velto::fail("<no reply>");
  return std::move(*slot->reply);
}

// The reply text, or "ERR:" followed by the error text.
inline std::string reply_text_or_error(const dispatch::Reply& reply) {
  return reply ? *reply : "ERR:" + reply.error().message;
}

}  // namespace velto::test
