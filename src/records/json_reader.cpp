// The shared record reader: the container stack fed by JSON text (through the
// JSON library's SAX interface) or by a walk over a parsed JSON value.
#include "records/json_reader.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/json_text.hpp"

namespace velto::records::json_read {
namespace {

// The description of a found value in "invalid type" and "invalid value" reasons.
std::string describe_float(double d) {
  // fmt may print a whole double without a decimal point, so 3.0 can come out as `3`; adding `.0`
  // keeps it distinct from an integer in a reason. Text with an exponent, such as 1e+20, is left
  // alone, and the finite test keeps `inf` and `nan` from becoming `inf.0` and `nan.0`.
  std::string text = fmt::format("{}", d);
  if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::null: return "null";
    case Scalar::Type::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::unsigned_int: return fmt::format("integer `{}`", value.unsigned_int);
    case Scalar::Type::signed_int: return fmt::format("integer `{}`", value.signed_int);
    case Scalar::Type::floating: return fmt::format("floating point `{}`", describe_float(value.floating));
    case Scalar::Type::string: return "string " + json_quote(value.text != nullptr ? *value.text : std::string());
  }
  return "null";
}

std::string array_phrase(const RecordSchema& schema) {
  return fmt::format("struct {} with {} elements", schema.name, schema.fields.size());
}

// Both sources send a number of zero or more as unsigned_int, so signed_int here means a negative
// one. For u16, 70000 exceeds 65535 and fails as an invalid value, and -1 fails the same way,
// whereas 1.5 fails as an invalid type. The signed branch has no lower bound test: it suits
// std::int64_t, and a narrower signed type would need one.
template <class Int>
bool read_integer(Engine& engine, void* dest, Scalar& value, const ValueKind& kind) {
  auto& out = *static_cast<Int*>(dest);
  switch (value.type) {
    case Scalar::Type::unsigned_int:
      if (value.unsigned_int > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return engine.fail_value(value, kind.expected);
      out = static_cast<Int>(value.unsigned_int);
      return true;
    case Scalar::Type::signed_int:
      if constexpr (std::is_unsigned_v<Int>) {
        if (value.signed_int < 0) return engine.fail_value(value, kind.expected);
      }
      out = static_cast<Int>(value.signed_int);
      return true;
    default:
      return engine.fail_type(value, kind);
  }
}

}  // namespace

std::string ValueKind::phrase() const {
  if (schema != nullptr) return fmt::format("struct {}", schema().name);
  return std::string(expected);
}

namespace kinds {

// Moves the text out of the scalar, so the source must pass a string it can give up: the walk
// hands over a copy when its value has to stay unchanged.
bool text_scalar(Engine& engine, void* dest, Scalar& value) {
  if (value.type != Scalar::Type::string) return engine.fail_type(value, text);
  *static_cast<std::string*>(dest) = std::move(*value.text);
  return true;
}
// A start handler of a scalar kind exists to refuse: an array or object found here becomes
// `sequence` or `map` in the reason.
bool text_start(Engine& engine, void*, bool is_array) { return engine.fail_type_container(is_array, text); }
bool shared_text_scalar(Engine& engine, void* dest, Scalar& value) {
  if (value.type != Scalar::Type::string) return engine.fail_type(value, shared_text);
  *static_cast<SharedText*>(dest) = std::move(*value.text);
  return true;
}

bool boolean_scalar(Engine& engine, void* dest, Scalar& value) {
  if (value.type != Scalar::Type::boolean) return engine.fail_type(value, boolean);
  *static_cast<bool*>(dest) = value.boolean;
  return true;
}
bool boolean_start(Engine& engine, void*, bool is_array) { return engine.fail_type_container(is_array, boolean); }

bool u16_scalar(Engine& engine, void* dest, Scalar& value) { return read_integer<std::uint16_t>(engine, dest, value, u16); }
bool u16_start(Engine& engine, void*, bool is_array) { return engine.fail_type_container(is_array, u16); }
bool u32_scalar(Engine& engine, void* dest, Scalar& value) { return read_integer<std::uint32_t>(engine, dest, value, u32); }
bool u32_start(Engine& engine, void*, bool is_array) { return engine.fail_type_container(is_array, u32); }
bool u64_scalar(Engine& engine, void* dest, Scalar& value) { return read_integer<std::uint64_t>(engine, dest, value, u64); }
bool u64_start(Engine& engine, void*, bool is_array) { return engine.fail_type_container(is_array, u64); }
bool i64_scalar(Engine& engine, void* dest, Scalar& value) { return read_integer<std::int64_t>(engine, dest, value, i64); }
bool i64_start(Engine& engine, void*, bool is_array) { return engine.fail_type_container(is_array, i64); }

// Two spellings are accepted: the text "standard" and the object {"standard":null}. This handler
// takes the first; account_type_start opens a frame for the second, and Engine::key then stores
// the result.
bool account_type_scalar(Engine& engine, void* dest, Scalar& value) {
  if (value.type != Scalar::Type::string) return engine.fail("expected value");
  if (*value.text != "standard") return engine.fail(fmt::format("unknown variant `{}`, expected `standard`", *value.text));
  *static_cast<AccountType*>(dest) = AccountType::standard;
  return true;
}
bool account_type_start(Engine& engine, void* dest, bool is_array) {
  if (is_array) return engine.fail("expected value");
  return engine.push_variant_object(dest);
}

bool sequence_scalar(Engine& engine, void*, Scalar& value) {
  static constexpr ValueKind sequence{"a sequence", nullptr, nullptr, nullptr};
  return engine.fail_type(value, sequence);
}

}  // namespace kinds

// ---- Engine ----

Engine::Engine(Source source, const ValueKind& root_kind, void* root_dest)
    : source_(source), root_kind_(&root_kind), root_dest_(root_dest) {}

// Keeps the first reason, so a later failure can't hide the cause. It returns false so that
// callers can report and stop in one statement.
bool Engine::fail(std::string reason) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(reason);
  }
  return false;
}

bool Engine::fail_type(const Scalar& found, const ValueKind& expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(found), expected.phrase()));
}

bool Engine::fail_type_container(bool is_array, const ValueKind& expected) {
  return fail(fmt::format("invalid type: {}, expected {}", is_array ? "sequence" : "map", expected.phrase()));
}

bool Engine::fail_value(const Scalar& found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

// The frame remembers how to append rather than where to write: next_slot calls emplace_back once
// for each element. Earlier elements are complete by then, so a vector that moves its storage
// while growing leaves no frame with a stale pointer.
bool Engine::push_list(void* list, void* (*emplace_back)(void*), const ValueKind* element) {
  Frame f{Frame::Type::list};
  f.dest = list;
  f.emplace_back = emplace_back;
  f.element = element;
  stack_.push_back(f);
  return true;
}

bool Engine::push_record(void* record, const RecordSchema& schema, bool is_array) {
  // The set of fields already read is one 64-bit word.
  if (schema.fields.size() > 64) return fail(fmt::format("struct {} has too many fields to read", schema.name));
  Frame f{is_array ? Frame::Type::record_array : Frame::Type::record_object};
  f.dest = record;
  f.schema = &schema;
  f.length = pending_length_;
  stack_.push_back(f);
  return true;
}

bool Engine::push_variant_object(void* dest) {
  Frame f{Frame::Type::variant_object};
  f.dest = dest;
  stack_.push_back(f);
  return true;
}

// -2 marks an unknown key whose value is still to come, -1 that no key is waiting, and 0 or more
// is the index of the field to fill.
bool Engine::skipping_next() const {
  return !stack_.empty() && stack_.back().type == Frame::Type::record_object && stack_.back().expecting == -2;
}

void Engine::skip_value() {
  if (skipping_next()) stack_.back().expecting = -1;
}

// Decides where the next value goes. A slot with a kind is to be filled; a slot without one means
// the value is read and dropped. A call can use up a key, an array position or a new list element,
// so it is made only once per value.
bool Engine::next_slot(Slot& slot) {
  if (stack_.empty()) {
    if (root_started_) return fail("trailing characters");
    root_started_ = true;
    slot = Slot{root_kind_, root_dest_};
    return true;
  }
  Frame& top = stack_.back();
  switch (top.type) {
    case Frame::Type::record_object: {
      const int field = top.expecting;
      top.expecting = -1;
      if (field < 0) {
        slot = Slot{};
        return true;
      }
      const FieldRule& rule = top.schema->fields[static_cast<std::size_t>(field)];
      slot = Slot{rule.kind, rule.locate(top.dest)};
      return true;
    }
    case Frame::Type::record_array: {
      if (top.index >= top.schema->fields.size()) {
        // Text is read as a stream: the surplus element is extra input. A
        // parsed value knows its length and says so.
        if (source_ == Source::text) return fail("trailing characters");
        return fail(fmt::format("invalid length {}, expected fewer elements in array", top.length));
      }
      const FieldRule& rule = top.schema->fields[top.index++];
      slot = Slot{rule.kind, rule.locate(top.dest)};
      return true;
    }
    case Frame::Type::list:
      slot = Slot{top.element, top.emplace_back(top.dest)};
      return true;
    case Frame::Type::skip:
      slot = Slot{};
      return true;
    case Frame::Type::variant_object:
      // The value of the variant key; the unit variant takes only null.
      static constexpr ValueKind unit{"null", nullptr, nullptr, nullptr};
      slot = Slot{&unit, nullptr};
      return true;
  }
  return fail("unexpected value");
}

void Engine::value_finished() {
  if (stack_.empty()) root_done_ = true;
}

bool Engine::value(Scalar& scalar) {
  if (failed_) return false;
  Slot slot;
  if (!next_slot(slot)) return false;
  if (slot.kind != nullptr) {
    if (slot.kind->on_scalar == nullptr) {
      // The unit value of a variant object.
      if (scalar.type != Scalar::Type::null) return fail_type(scalar, *slot.kind);
    } else if (!slot.kind->on_scalar(*this, slot.dest, scalar)) {
      return false;
    }
  }
  value_finished();
  return true;
}

// depth_ counts skipped containers too, so deep nesting under an unknown key in JSON text still
// meets the limit. The walk over a parsed value never enters such members.
bool Engine::start(bool is_array, std::size_t length) {
  if (failed_) return false;
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  // One skip frame stands for a whole ignored subtree: its index counts the open containers. For
  // an ignored [[1],2] it goes 1, 2, 1, 0, and the frame is popped at 0.
  if (!stack_.empty() && stack_.back().type == Frame::Type::skip) {
    ++stack_.back().index;
    return true;
  }
  Slot slot;
  if (!next_slot(slot)) return false;
  if (slot.kind == nullptr) {
    Frame f{Frame::Type::skip};
    f.index = 1;
    stack_.push_back(f);
    return true;
  }
  if (slot.kind->on_start == nullptr) return fail_type_container(is_array, *slot.kind);
  // on_start has no parameter for the length, so it is left here for push_record to pick up; it
  // must be set before the call.
  pending_length_ = length;
  return slot.kind->on_start(*this, slot.dest, is_array);
}

bool Engine::key(std::string& name) {
  if (failed_) return false;
  if (stack_.empty()) return fail("unexpected key");
  Frame& top = stack_.back();
  switch (top.type) {
    case Frame::Type::skip:
      return true;
    case Frame::Type::record_object: {
      const auto fields = top.schema->fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != name) continue;
        const std::uint64_t bit = std::uint64_t{1} << i;
        // Only known keys are tracked, so an unknown key may repeat. A parsed object can't hold a
        // key twice, so this failure comes from JSON text.
        if ((top.seen & bit) != 0) return fail(fmt::format("duplicate field `{}`", name));
        top.seen |= bit;
        top.expecting = static_cast<int>(i);
        return true;
      }
      top.expecting = -2;
      return true;
    }
    case Frame::Type::variant_object:
      // index counts the keys here, which lets a second key fail at once and lets end reject {}.
      if (top.index++ > 0) return fail("expected a single variant key");
      if (name != "standard") return fail(fmt::format("unknown variant `{}`, expected `standard`", name));
      *static_cast<AccountType*>(top.dest) = AccountType::standard;
      return true;
    default:
      return fail("unexpected key");
  }
}

// Runs the checks that need the whole container, then pops its frame. The pop comes last because
// `top` refers into the stack.
bool Engine::end(bool is_array) {
  if (failed_) return false;
  --depth_;
  if (stack_.empty()) return fail("unexpected end");
  Frame& top = stack_.back();
  switch (top.type) {
    case Frame::Type::skip:
      if (--top.index > 0) return true;
      break;
    case Frame::Type::record_object: {
      const auto fields = top.schema->fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A field that is not required and was not seen is left untouched, so it keeps what the
        // destination record already held.
        if ((top.seen & (std::uint64_t{1} << i)) == 0 && fields[i].presence == Presence::required)
          return fail(fmt::format("missing field `{}`", fields[i].key));
      }
      break;
    }
    case Frame::Type::record_array: {
      const auto fields = top.schema->fields;
      // Starts at the first field without an element. With five fields of which only the last is
      // trailing_default, four elements pass, while three fail with `invalid length 3`.
      for (std::size_t i = top.index; i < fields.size(); ++i) {
        if (fields[i].presence != Presence::trailing_default)
          return fail(fmt::format("invalid length {}, expected {}", i, array_phrase(*top.schema)));
      }
      break;
    }
    case Frame::Type::list:
      break;
    case Frame::Type::variant_object:
      if (top.index == 0) return fail("expected value");
      break;
  }
  (void)is_array;
  stack_.pop_back();
  value_finished();
  return true;
}

// ---- reading a parsed value ----

namespace {

// Feeds a parsed value to the engine as the same kinds of event that JSON text produces. The
// recursion is bounded by the engine, as start fails beyond kMaxDepth before any element is
// visited.
bool walk(Engine& engine, nlohmann::json& value, bool consume) {
  using Type = nlohmann::json::value_t;
  Scalar scalar;
  switch (value.type()) {
    case Type::null:
      return engine.value(scalar);
    case Type::boolean:
      scalar.type = Scalar::Type::boolean;
      scalar.boolean = value.get<bool>();
      return engine.value(scalar);
    case Type::number_integer: {
      const auto v = value.get<std::int64_t>();
      // A non-negative integer may be stored as signed in a parsed value; sending it as
      // unsigned_int gives read_integer one form to check.
      if (v >= 0) {
        scalar.type = Scalar::Type::unsigned_int;
        scalar.unsigned_int = static_cast<std::uint64_t>(v);
      } else {
        scalar.type = Scalar::Type::signed_int;
        scalar.signed_int = v;
      }
      return engine.value(scalar);
    }
    case Type::number_unsigned:
      scalar.type = Scalar::Type::unsigned_int;
      scalar.unsigned_int = value.get<std::uint64_t>();
      return engine.value(scalar);
    case Type::number_float:
      scalar.type = Scalar::Type::floating;
      scalar.floating = value.get<double>();
      return engine.value(scalar);
    case Type::string: {
      scalar.type = Scalar::Type::string;
      auto& text = value.get_ref<std::string&>();
      if (consume) {
        scalar.text = &text;
        return engine.value(scalar);
      }
      // The handler may move the text out, so it gets a copy that lives until engine.value
      // returns.
      std::string copy = text;
      scalar.text = &copy;
      return engine.value(scalar);
    }
    case Type::array: {
      auto& items = value.get_ref<nlohmann::json::array_t&>();
      if (!engine.start(true, items.size())) return false;
      for (auto& item : items) {
        if (!walk(engine, item, consume)) return false;
      }
      return engine.end(true);
    }
    case Type::object: {
      auto& members = value.get_ref<nlohmann::json::object_t&>();
      if (!engine.start(false, members.size())) return false;
      // A parsed object holds its keys in ascending byte order; that is the
      // order in which members are read and so which failure is reported.
      for (auto& [name, member] : members) {
        std::string key = name;
        if (!engine.key(key)) return false;
        if (engine.skipping_next()) {
          engine.skip_value();  // passed over without looking at it
          continue;
        }
        if (!walk(engine, member, consume)) return false;
      }
      return engine.end(false);
    }
    case Type::binary:
      return engine.fail("invalid type: byte array, expected a JSON value");
    case Type::discarded:
      return engine.fail("invalid type: discarded value, expected a JSON value");
  }
  return engine.fail("invalid type: unknown value");
}

std::optional<std::string> run_value(nlohmann::json& value, const ValueKind& kind, void* dest, bool consume) {
  Engine engine(Engine::Source::value, kind, dest);
  if (!walk(engine, value, consume)) return engine.error();
  return std::nullopt;
}

// ---- reading JSON text ----

// Hands the parser one character at a time and records how far it has read,
// so that a failure can name the line and column where reading stopped.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // Points to one mark shared by all copies of the iterator, since the parser works on its own
  // copy.
  const char** furthest = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// Receives the JSON library's SAX events, passes them to the engine and adds a position to what
// fails. A failure has two origins: the parser rejects the syntax through parse_error, or the
// engine rejects a value and track notes the place. The text and the engine are not owned and must
// outlive the reader.
class TextReader {
 public:
  TextReader(std::string_view text, Engine& engine) : text_(text), engine_(engine), furthest_(text.data()) {}

  std::optional<std::string> run() {
    // The reader allows only space, tab, line feed and carriage return around
    // the value; the JSON library would also pass over a byte-order mark.
    if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF") return located("expected value", 1);
    const char* begin = text_.data();
    CountingIterator first{begin, &furthest_};
    CountingIterator last{begin + text_.size(), &furthest_};
    if (nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false)) {
      return std::nullopt;
    }
    // reason_ is set only by parse_error, so when it is empty the engine stopped the parse, and
    // its reason still lacks a position.
    if (!reason_.empty()) return reason_;
    return located(engine_.error(), failed_at_);
  }

  // SAX interface.
  bool null() {
    Scalar s;
    return track(engine_.value(s), false);
  }
  bool boolean(bool v) {
    Scalar s;
    s.type = Scalar::Type::boolean;
    s.boolean = v;
    return track(engine_.value(s), false);
  }
  // The library calls this for integers written with a minus sign, so zero arrives here from `-0`
  // and is passed on as unsigned.
  bool number_integer(std::int64_t v) {
    Scalar s;
    s.type = v >= 0 ? Scalar::Type::unsigned_int : Scalar::Type::signed_int;
    s.unsigned_int = v >= 0 ? static_cast<std::uint64_t>(v) : 0;
    s.signed_int = v;
    return track(engine_.value(s), true);
  }
  bool number_unsigned(std::uint64_t v) {
    Scalar s;
    s.type = Scalar::Type::unsigned_int;
    s.unsigned_int = v;
    return track(engine_.value(s), true);
  }
  // An integer beyond the 64-bit range arrives here as well, so an integer field refuses it as a
  // floating point value of the wrong type.
  bool number_float(double v, const std::string&) {
    Scalar s;
    s.type = Scalar::Type::floating;
    s.floating = v;
    return track(engine_.value(s), true);
  }
  bool string(std::string& v) {
    Scalar s;
    s.type = Scalar::Type::string;
    s.text = &v;
    return track(engine_.value(s), false);
  }
  bool binary(nlohmann::json::binary_t&) { return track(engine_.fail("unexpected binary value"), false); }
  // containers_ serves only the wording of end-of-text failures. The number of members is not
  // known yet and is given as 0; the engine uses this length only for parsed values.
  bool start_object(std::size_t) {
    containers_.push_back('{');
    return track(engine_.start(false, 0), false);
  }
  bool key(std::string& name) { return track(engine_.key(name), false); }
  bool end_object() {
    if (!containers_.empty()) containers_.pop_back();
    return track(engine_.end(false), false);
  }
  bool start_array(std::size_t) {
    containers_.push_back('[');
    return track(engine_.start(true, 0), false);
  }
  bool end_array() {
    if (!containers_.empty()) containers_.pop_back();
    return track(engine_.end(true), false);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    std::size_t offset = position > 0 ? position - 1 : 0;
    if (offset > text_.size()) offset = text_.size();
    std::string what;
    if (engine_.done()) {
      what = "trailing characters";
      offset = position;
    } else if (position > text_.size()) {
      offset = text_.size();
      // The parser's last token can be the one before the end; a string cut
      // short is recognised by the parser's own reason instead.
      if (std::string_view(ex.what()).find("missing closing quote") != std::string_view::npos) {
        what = "EOF while parsing a string";
      } else if (containers_.empty()) {
        what = "EOF while parsing a value";
      } else {
        what = containers_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
      }
    } else {
      what = syntax_reason(ex.what());
      offset = position;
    }
    if (offset > text_.size()) offset = text_.size();
    reason_ = located(what, offset);
    return false;
  }

 private:
  // For `[70000]` read as a list of u16, the parser has read all 7 characters when the number
  // fails; the last is not a digit, so the failure is put at column 6. A number that ends the
  // text, such as `70000`, has nothing after it and keeps its offset.
  bool track(bool ok, bool number) {
    if (ok) return true;
    std::size_t offset = static_cast<std::size_t>(furthest_ - text_.data());
    // After a number the parser has read one character past it to see where
    // it ends; the value stopped before that character.
    if (number && offset > 0 && offset <= text_.size()) {
      const char c = text_[offset - 1];
      if (c < '0' || c > '9') --offset;
    }
    failed_at_ = offset;
    return false;
  }

  // The JSON library's own words for a syntax error, without its prefix and
  // without the fragment of input it quotes.
  static std::string syntax_reason(std::string_view what) {
    const auto dash = what.find(" - ");
    // A message ending in ` - invalid literal; last read: 'nulx'` becomes `syntax error: invalid
    // literal`. Cutting at the quoted part also drops anything after it.
    std::string_view reason = dash == std::string_view::npos ? what : what.substr(dash + 3);
    const auto quoted = reason.find("; last read:");
    if (quoted != std::string_view::npos) reason = reason.substr(0, quoted);
    return fmt::format("syntax error: {}", reason);
  }

  std::string located(std::string_view reason, std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("{} at line {} column {}", reason, line, offset - line_start);
  }

  std::string_view text_;
  Engine& engine_;
  // Advanced through a pointer held by the iterators, so the reader must stay in place while run
  // is working.
  const char* furthest_;
  std::size_t failed_at_ = 0;
  std::string reason_;
  std::vector<char> containers_;
};

}  // namespace

std::optional<std::string> read_value_into(const nlohmann::json& value, const ValueKind& kind, void* dest) {
  // Not consumed: strings are copied out, the value itself is not changed.
  return run_value(const_cast<nlohmann::json&>(value), kind, dest, false);
}

// On failure the value may already be partly emptied, since strings are moved out as they are
// read.
std::optional<std::string> take_value_into(nlohmann::json& value, const ValueKind& kind, void* dest) {
  return run_value(value, kind, dest, true);
}

// The destination is filled while the text is being read, so after a failure it may hold part of
// the record.
std::optional<std::string> read_text_into(std::string_view text, const ValueKind& kind, void* dest) {
  Engine engine(Engine::Source::text, kind, dest);
  TextReader reader(text, engine);
  return reader.run();
}

}  // namespace velto::records::json_read
