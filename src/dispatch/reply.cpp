// Reply writing with the JSON writer's failures turned into errors.
#include "dispatch/reply.hpp"

#include <exception>

namespace velto::dispatch {
namespace {

template <class J>
Result<std::string> dump(const J& value) {
  try {
    return value.dump();  // strict: invalid UTF-8 throws rather than being altered
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace

Result<std::string> to_reply(const nlohmann::json& value) { return dump(value); }
Result<std::string> to_reply(const nlohmann::ordered_json& value) { return dump(value); }
Result<std::string> reply_text(std::string_view text) { return dump(nlohmann::json(std::string(text))); }

}  // namespace velto::dispatch
