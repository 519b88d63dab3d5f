// The argument reader: each declared argument of a command is looked up in the
// request's JSON object, checked against its declared type and converted, in
// declaration order; the first failure becomes the invalid-args rejection.
#include <charconv>
#include <cstdint>
#include <expected>
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "dispatch/dispatcher.hpp"

namespace velto::dispatch {
namespace {

using nlohmann::json;

// One read argument. u32 and u16 values are kept as int64 (already range
// checked), u64 values as uint64; absent optional arguments are monostate.
using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double, std::vector<std::string>,
                           std::vector<std::uint8_t>, json, std::uint64_t>;

// A floating-point number as the reader describes it: the shortest digits that
// read back to the same value, never in exponent form, with ".0" added to a
// whole number (993.0, 2.5, 100000000000000000000.0).
std::string float_text(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  std::string out(buf, end);
  if (out.find_first_of(".") == std::string::npos && out.find_first_of("ni") == std::string::npos) out += ".0";
  return out;
}

// The text inside `string "..."`: quotation marks, reverse solidus and
// control characters escaped so the description stays on one line.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// How a found value is described in "invalid type" and "invalid value" reasons.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type(const json& v, std::string_view phrase) {
  return fmt::format("invalid type: {}, expected {}", found(v), phrase);
}

// A whole number within [lo, hi]: a number with a fraction or an exponent is
// of the wrong type whatever its value, an integer outside the range of the
// wrong value.
std::expected<std::int64_t, std::string> whole(const json& v, std::int64_t lo, std::int64_t hi,
                                               std::string_view phrase) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(hi) && static_cast<std::int64_t>(n) >= lo) return static_cast<std::int64_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= lo && n <= hi) return n;
  } else {
    return std::unexpected(invalid_type(v, phrase));
  }
  return std::unexpected(fmt::format("invalid value: {}, expected {}", found(v), phrase));
}

// An unsigned 64-bit whole number; a negative one is of the wrong value.
std::expected<std::uint64_t, std::string> whole_u64(const json& v, std::string_view phrase) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: {}, expected {}", found(v), phrase));
  }
  return std::unexpected(invalid_type(v, phrase));
}

// One element of a byte list: a whole number 0..255.
std::expected<std::uint8_t, std::string> byte_element(const json& e) {
  auto b = whole(e, 0, 255, "u8");
  if (!b) return std::unexpected(std::move(b.error()));
  return static_cast<std::uint8_t>(*b);
}

// Converts `v` (present, maybe null) to the declared type, or gives the reason.
std::expected<Value, std::string> convert(const ArgInfo& a, json& v) {
  const std::string_view phrase = type_phrase(a);
  if (is_optional(a.type) && v.is_null()) return Value{};
  auto as_value = [](std::expected<std::int64_t, std::string> n) -> std::expected<Value, std::string> {
    if (!n) return std::unexpected(std::move(n.error()));
    return Value{*n};
  };
  switch (a.type) {
    case ArgType::text:
    case ArgType::opt_text:
      if (v.is_string()) return Value{std::move(v.get_ref<std::string&>())};
      break;
    case ArgType::boolean:
    case ArgType::opt_boolean:
      if (v.is_boolean()) return Value{v.get<bool>()};
      break;
    case ArgType::integer:
    case ArgType::opt_integer:
      return as_value(
          whole(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), phrase));
    case ArgType::u32:
    case ArgType::opt_u32: return as_value(whole(v, 0, std::numeric_limits<std::uint32_t>::max(), phrase));
    case ArgType::opt_u64: {
      auto n = whole_u64(v, phrase);
      if (!n) return std::unexpected(std::move(n.error()));
      return Value{*n};
    }
    case ArgType::u16: return as_value(whole(v, 0, std::numeric_limits<std::uint16_t>::max(), phrase));
    case ArgType::number:
      if (v.is_number()) return Value{v.get<double>()};
      break;
    case ArgType::text_list:
    case ArgType::opt_text_list: {
      if (!v.is_array()) break;
      // The first element that fails fails the whole list.
      std::vector<std::string> out;
      out.reserve(v.size());
      for (json& e : v) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(std::move(e.get_ref<std::string&>()));
      }
      return Value{std::move(out)};
    }
    case ArgType::byte_list: {
      if (!v.is_array()) break;
      std::vector<std::uint8_t> out;
      out.reserve(v.size());
      for (const json& e : v) {
        auto b = byte_element(e);
        if (!b) return std::unexpected(std::move(b.error()));
        out.push_back(*b);
      }
      return Value{std::move(out)};
    }
    case ArgType::object:
      // A JSON object; its members are the command's to read.
      if (v.is_object()) return Value{std::move(v)};
      break;
    case ArgType::record:
      // An object or the record's array form; the record reader checks the rest.
      if (v.is_object() || v.is_array()) return Value{std::move(v)};
      break;
    case ArgType::json:
      // Any value: the command reads it and words its own refusal.
      return Value{std::move(v)};
  }
  return std::unexpected(invalid_type(v, phrase));
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

}  // namespace

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string not_available_text(std::string_view command) {
  return fmt::format("command {} is not available yet", command);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

struct Args::Impl {
  std::size_t command = 0;
  std::vector<Value> values;  // parallel to args_of(kCommands[command])

  // The stored value of `key` if the command declares it with one of `accepted`.
  Result<std::size_t> slot(std::string_view key, std::initializer_list<ArgType> accepted) const {
    const CommandInfo& info = kCommands[command];
    const auto declared = args_of(info);
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (declared[i].key != key) continue;
      for (ArgType a : accepted)
        if (a == declared[i].type) return i;
      return fail("command {} declares argument {} as {}, which this accessor does not read", info.name, key,
                  type_phrase(declared[i]));
    }
    return fail("command {} declares no argument {}", info.name, key);
  }
};

Args::Args(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Args::Args(Args&&) noexcept = default;
Args& Args::operator=(Args&&) noexcept = default;
Args::~Args() = default;

std::string_view Args::command() const { return kCommands[impl_->command].name; }

Error Args::invalid(std::string_view key, std::string_view detail) const {
  return Error(invalid_args_text(key, command(), detail));
}

namespace {

template <class T>
Result<std::optional<T>> get_opt(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::optional<T>{};
  return std::optional<T>{std::get<T>(v)};
}

}  // namespace

Result<std::string> Args::text(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::text});
  if (!i) return std::unexpected(i.error());
  return std::get<std::string>(impl_->values[*i]);
}

Result<std::string> Args::take_text(std::string_view key) {
  auto i = impl_->slot(key, {ArgType::text});
  if (!i) return std::unexpected(i.error());
  return std::move(std::get<std::string>(impl_->values[*i]));
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::opt_text});
  if (!i) return std::unexpected(i.error());
  return get_opt<std::string>(impl_->values[*i]);
}

Result<bool> Args::boolean(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::boolean});
  if (!i) return std::unexpected(i.error());
  return std::get<bool>(impl_->values[*i]);
}

Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::opt_boolean});
  if (!i) return std::unexpected(i.error());
  return get_opt<bool>(impl_->values[*i]);
}

Result<std::int64_t> Args::integer(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::integer});
  if (!i) return std::unexpected(i.error());
  return std::get<std::int64_t>(impl_->values[*i]);
}

Result<std::optional<std::int64_t>> Args::opt_integer(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::opt_integer});
  if (!i) return std::unexpected(i.error());
  return get_opt<std::int64_t>(impl_->values[*i]);
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::u32});
  if (!i) return std::unexpected(i.error());
  return static_cast<std::uint32_t>(std::get<std::int64_t>(impl_->values[*i]));
}

Result<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::opt_u32});
  if (!i) return std::unexpected(i.error());
  const Value& v = impl_->values[*i];
  if (std::holds_alternative<std::monostate>(v)) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(std::get<std::int64_t>(v))};
}

Result<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::opt_u64});
  if (!i) return std::unexpected(i.error());
  return get_opt<std::uint64_t>(impl_->values[*i]);
}

Result<std::uint16_t> Args::u16(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::u16});
  if (!i) return std::unexpected(i.error());
  return static_cast<std::uint16_t>(std::get<std::int64_t>(impl_->values[*i]));
}

Result<double> Args::number(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::number});
  if (!i) return std::unexpected(i.error());
  return std::get<double>(impl_->values[*i]);
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::text_list});
  if (!i) return std::unexpected(i.error());
  return std::get<std::vector<std::string>>(impl_->values[*i]);
}

Result<std::optional<std::vector<std::string>>> Args::opt_text_list(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::opt_text_list});
  if (!i) return std::unexpected(i.error());
  return get_opt<std::vector<std::string>>(impl_->values[*i]);
}

Result<std::vector<std::uint8_t>> Args::byte_list(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::byte_list});
  if (!i) return std::unexpected(i.error());
  return std::get<std::vector<std::uint8_t>>(impl_->values[*i]);
}

Result<std::vector<std::uint8_t>> Args::take_byte_list(std::string_view key) {
  auto i = impl_->slot(key, {ArgType::byte_list});
  if (!i) return std::unexpected(i.error());
  return std::move(std::get<std::vector<std::uint8_t>>(impl_->values[*i]));
}

Result<const nlohmann::json*> Args::json(std::string_view key) const {
  auto i = impl_->slot(key, {ArgType::object, ArgType::record, ArgType::json});
  if (!i) return std::unexpected(i.error());
  return &std::get<nlohmann::json>(impl_->values[*i]);
}

Result<nlohmann::json> Args::take_json(std::string_view key) {
  auto i = impl_->slot(key, {ArgType::object, ArgType::record, ArgType::json});
  if (!i) return std::unexpected(i.error());
  return std::move(std::get<nlohmann::json>(impl_->values[*i]));
}

namespace {

// Byte lists read while the arguments' text was parsed: per key, the bytes or
// the reason the first bad element gave.
using ByteLists = std::map<std::string, std::expected<std::vector<std::uint8_t>, std::string>, std::less<>>;

// Builds the arguments' JSON value from SAX events, except the arrays of the
// top-level keys in `byte_keys`: those go straight into byte vectors. A key
// given twice keeps its last value, as in a parsed tree.
class ArgsSax {
 public:
  ArgsSax(std::vector<std::string_view> byte_keys, std::size_t text_size)
      : byte_keys_(std::move(byte_keys)), text_size_(text_size) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool b) { return value(json(b)); }
  bool number_integer(json::number_integer_t n) { return value(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) {
    if (bytes_ && bytes_depth_ == 0 && bytes_->has_value()) {
      // The common case, kept cheap: one byte appended.
      if (n <= 255) {
        (*bytes_)->push_back(static_cast<std::uint8_t>(n));
        return true;
      }
    }
    return value(json(n));
  }
  bool number_float(json::number_float_t d, const std::string&) { return value(json(d)); }
  bool string(std::string& text) { return value(json(std::move(text))); }
  bool binary(json::binary_t& b) { return value(json::binary(std::move(b))); }

  bool start_object(std::size_t) {
    if (bytes_) return nested_in_bytes(json::object());
    return open(json::object());
  }
  bool key(std::string& k) {
    if (bytes_) return true;
    if (stack_.size() == 1) {
      // A later value of the same key replaces an earlier one of either kind.
      byte_lists_.erase(k);
      if (std::find(byte_keys_.begin(), byte_keys_.end(), k) != byte_keys_.end()) {
        root_.erase(k);
        byte_key_ = k;
        element_ = nullptr;
        return true;
      }
    }
    byte_key_.reset();
    element_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    if (bytes_) return leave_nested_in_bytes();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (bytes_) return nested_in_bytes(json::array());
    if (byte_key_ && stack_.size() == 1) {
      auto& slot = byte_lists_[*byte_key_];
      slot = std::vector<std::uint8_t>{};
      // Every element takes at least two characters of text.
      slot->reserve(text_size_ / 2 + 1);
      bytes_ = &slot;
      bytes_depth_ = 0;
      return true;
    }
    return open(json::array());
  }
  bool end_array() {
    if (bytes_) {
      if (bytes_depth_ == 0) {
        bytes_ = nullptr;
        byte_key_.reset();
        return true;
      }
      return leave_nested_in_bytes();
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  json& root() { return root_; }
  ByteLists& byte_lists() { return byte_lists_; }

 private:
  // A scalar: an element of a byte list, or a value of the tree.
  bool value(json v) {
    if (bytes_) {
      if (bytes_depth_ == 0 && bytes_->has_value()) {
        auto b = byte_element(v);
        if (b) {
          (*bytes_)->push_back(*b);
        } else {
          *bytes_ = std::unexpected(std::move(b.error()));
        }
      }
      return true;
    }
    place(std::move(v));
    return true;
  }

  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    if (byte_key_) {
      // A byte key whose value is not an array: an ordinary value, which the
      // reading refuses with its usual text.
      element_ = &top[*byte_key_];
      byte_key_.reset();
    }
    *element_ = std::move(v);
    return element_;
  }

  bool open(json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }

  // An object or array inside a byte list: the first one is the list's
  // failure; its contents are skipped.
  bool nested_in_bytes(json kind) {
    if (bytes_depth_ == 0 && bytes_->has_value()) *bytes_ = std::unexpected(invalid_type(kind, "u8"));
    ++bytes_depth_;
    return true;
  }
  bool leave_nested_in_bytes() {
    --bytes_depth_;
    return true;
  }

  std::vector<std::string_view> byte_keys_;
  std::size_t text_size_;
  json root_;
  std::vector<json*> stack_;
  json* element_ = nullptr;
  std::optional<std::string> byte_key_;  // the top-level key whose value comes next, when it is a byte key
  ByteLists byte_lists_;
  std::expected<std::vector<std::uint8_t>, std::string>* bytes_ = nullptr;  // the list being read
  int bytes_depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

// Builds Args for the reading functions below (Args's constructor is private).
struct ArgsReader {
  static Result<Args> read(std::size_t index, json args, ByteLists* byte_lists) {
    const CommandInfo& info = kCommands[index];
    auto impl = std::make_unique<Args::Impl>();
    impl->command = index;
    impl->values.reserve(info.arg_count);
    for (const ArgInfo& a : args_of(info)) {
      if (a.type == ArgType::byte_list && byte_lists != nullptr) {
        if (auto it = byte_lists->find(a.key); it != byte_lists->end()) {
          if (!it->second) return fail(invalid_args_text(a.key, info.name, it->second.error()));
          impl->values.emplace_back(std::move(*it->second));
          continue;
        }
      }
      json* v = nullptr;
      if (args.is_object()) {
        // std::string key: json::find needs the object's own key type here.
        auto it = args.find(std::string(a.key));
        if (it != args.end()) v = &*it;
      }
      if (v == nullptr) {
        if (!is_optional(a.type))
          return fail(invalid_args_text(a.key, info.name, missing_key_detail(info.name, a.key)));
        impl->values.emplace_back();
        continue;
      }
      auto value = convert(a, *v);
      if (!value) return fail(invalid_args_text(a.key, info.name, value.error()));
      impl->values.push_back(std::move(*value));
    }
    return Args(std::move(impl));
  }

  static Result<Args> bytes(std::size_t index) {
    auto impl = std::make_unique<Args::Impl>();
    impl->command = index;
    return Args(std::move(impl));
  }
};

Result<Args> read_args(std::string_view command, nlohmann::json args) {
  const auto index = find_command(command);
  if (!index) return fail(not_found_text(command));
  return ArgsReader::read(*index, std::move(args), nullptr);
}

Result<Args> read_args_text(std::string_view command, std::string_view text) {
  const auto index = find_command(command);
  if (!index) return fail(not_found_text(command));
  const CommandInfo& info = kCommands[*index];
  if (text.empty()) return ArgsReader::read(*index, json::object(), nullptr);
  std::vector<std::string_view> byte_keys;
  for (const ArgInfo& a : args_of(info)) {
    if (a.type == ArgType::byte_list) byte_keys.push_back(a.key);
  }
  ArgsSax sax(std::move(byte_keys), text.size());
  const bool parsed = json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/true);
  if (!parsed || sax.error()) {
    return fail("command {} received arguments that are not JSON: {}", info.name,
                sax.error().value_or("the text ended early"));
  }
  return ArgsReader::read(*index, std::move(sax.root()), &sax.byte_lists());
}

Result<Args> read_args_bytes(std::string_view command) {
  const auto index = find_command(command);
  if (!index) return fail(not_found_text(command));
  const CommandInfo& info = kCommands[*index];
  // A raw body holds no keys: every declared argument, optional ones included,
  // is refused, and the first declared one names the failure.
  if (info.arg_count > 0) {
    const ArgInfo& first = args_of(info).front();
    return fail(invalid_args_text(first.key, info.name, bytes_payload_detail(info.name, first.key)));
  }
  return ArgsReader::bytes(*index);
}

}  // namespace velto::dispatch
