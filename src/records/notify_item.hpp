// An item of the notification centre. The back end gives its fields no
// meaning of its own: it checks their types and passes the item on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::records {

struct NotifyItem {
  std::string id;
  std::string kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> meta;
  std::optional<std::string> avatar_id;
  bool persistent = false;
  std::optional<std::uint64_t> auto_dismiss_ms;
  std::vector<std::string> actions;
  std::optional<std::string> route;
  std::optional<std::string> join_url;
  std::optional<std::int64_t> starts_at;
  std::optional<std::string> accent;

  friend bool operator==(const NotifyItem&, const NotifyItem&) = default;
};

}  // namespace velto::records
