// Reading a record argument (SendRequest, CalendarEvent, Contact, NotifyItem)
// with the shared record reader, refused in the dispatcher's invalid-args form.
#pragma once

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"
#include "records/json_reader.hpp"
#include "records/record_schemas.hpp"

namespace velto::commands {

// Takes argument `key` out of `args` and reads it as an R. A reading failure
// becomes "invalid args `key` for command `name`: <reason>".
template <class R>
Result<R> read_record(dispatch::Args& args, std::string_view key) {
  auto value = args.take_json(key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = records::take_json_value<R>(std::move(*value));
  if (!record) return std::unexpected(args.invalid(key, record.error().message));
  return record;
}

}  // namespace velto::commands
