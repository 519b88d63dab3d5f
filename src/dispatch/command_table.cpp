// Name lookup and type descriptions for the command table.
#include "dispatch/command_table.hpp"

#include <algorithm>
#include <array>

namespace velto::dispatch {
namespace {

// The table's indices sorted by name, built once, for a binary search.
std::array<std::uint16_t, kCommandCount> make_sorted_index() {
  std::array<std::uint16_t, kCommandCount> idx{};
  // The 16-bit cast keeps each index intact only while the table has at most 65536 entries.
  for (std::size_t i = 0; i < kCommandCount; ++i) idx[i] = static_cast<std::uint16_t>(i);
  // Only the indices move; kCommands keeps its order, which the dispatcher's slots_ follow.
  std::sort(idx.begin(), idx.end(),
            [](std::uint16_t a, std::uint16_t b) { return kCommands[a].name < kCommands[b].name; });
  return idx;
}

}  // namespace

// Returns the position in kCommands, not in the sorted array, so callers can index the table and
// slots_ with it.
std::optional<std::size_t> find_command(std::string_view name) {
  // Built on the first call; the language makes that initialisation thread-safe, and later calls
  // only read it.
  static const std::array<std::uint16_t, kCommandCount> sorted = make_sorted_index();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](std::uint16_t i, std::string_view n) { return kCommands[i].name < n; });
  // A missing name lands on the next greater one or on the end, so the end is tested before the
  // entry is read.
  if (it == sorted.end() || kCommands[*it].name != name) return std::nullopt;
  return *it;
}

// Optional types share the phrase of their required form.
std::string_view type_phrase(const ArgInfo& a) {
  switch (a.type) {
    case ArgType::text:
    case ArgType::opt_text: return "a string";
    case ArgType::boolean:
    case ArgType::opt_boolean: return "a boolean";
    case ArgType::integer:
    case ArgType::opt_integer: return "i64";
    case ArgType::u32:
    case ArgType::opt_u32: return "u32";
    case ArgType::opt_u64: return "u64";
    case ArgType::u16: return "u16";
    case ArgType::number: return "f64";
    case ArgType::text_list:
    case ArgType::opt_text_list:
    case ArgType::byte_list: return "a sequence";
    case ArgType::object: return "a map";
    case ArgType::json: return "any value";
    case ArgType::record:
      switch (a.record) {
        case RecordKind::send_request: return "struct SendRequest";
        case RecordKind::calendar_event: return "struct CalendarEvent";
        case RecordKind::contact: return "struct Contact";
        case RecordKind::notify_item: return "struct NotifyItem";
        // Leaves only the inner switch; the break after it leads to the general phrase.
        case RecordKind::none: break;
      }
      break;
  }
  return "a value";
}

}  // namespace velto::dispatch
