// The one table-driven reader behind every record: a record declares its
// fields once (key, member, presence) and is then read from a parsed JSON
// value or from JSON text by the same rules and with the same failure texts.
//
// Reading rules shared by all records:
//  - an object is read by key, exact and case-sensitive; keys that name no
//    field are skipped with their value; the first ill-typed value ends the
//    reading; after the object the first missing required field (declaration
//    order) fails with "missing field `k`";
//  - an array is read by position (declaration order);
//  - JSON text also fails on a field given twice ("duplicate field `k`"), on
//    anything but white space after the value ("trailing characters"), and on
//    arrays and objects nested deeper than 127 levels; its failure texts end
//    with " at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "records/account.hpp"
#include "records/shared_text.hpp"

namespace velto::records::json_read {

class Engine;
struct RecordSchema;

// One scalar JSON value as the reader receives it.
struct Scalar {
  enum class Type : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string };
  Type type = Type::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t signed_int = 0;  // only negative values (and -0) arrive here
  double floating = 0;
  std::string* text = nullptr;  // may be moved from
};

// How one C++ type is read from a JSON value. `expected` is the phrase a
// failure names ("a string", "u16", "a sequence"); records name themselves
// through their schema instead ("struct Address").
struct ValueKind {
  std::string_view expected;
  const RecordSchema& (*schema)() = nullptr;
  bool (*on_scalar)(Engine& engine, void* dest, Scalar& value) = nullptr;
  bool (*on_start)(Engine& engine, void* dest, bool is_array) = nullptr;

  std::string phrase() const;
};

// What a missing member or array element means for a field.
enum class Presence : std::uint8_t {
  required,          // object: "missing field"; array: the element must be there
  optional,          // object: absent gives the default (none); array: the element must be there (null allowed where the type allows)
  trailing_default,  // object: absent gives the default; array: may be left off at the end, with every field after it
};

struct FieldRule {
  std::string_view key;
  const ValueKind* kind;
  void* (*locate)(void* record);
  Presence presence;
};

struct RecordSchema {
  std::string_view name;  // "Address" -> phrases "struct Address", "struct Address with 2 elements"
  std::span<const FieldRule> fields;
};

// Each record type defines its own instance of this template, declared where
// readers can see it (records/record_schemas.hpp for the shared records).
template <class Record>
const RecordSchema& record_schema();

// The reading state: a stack of open containers fed one event at a time by a
// JSON text parser or by a walk over a parsed value. Kinds call back into it.
class Engine {
 public:
  enum class Source : std::uint8_t { text, value };
  Engine(Source source, const ValueKind& root_kind, void* root_dest);

  // Events. Each returns false once the reading has failed.
  bool value(Scalar& scalar);
  bool start(bool is_array, std::size_t length);  // length: element count when known
  bool key(std::string& name);
  bool end(bool is_array);

  // After key(): whether the member's value is to be skipped; a caller that
  // walks a parsed value may then leave it unvisited by calling skip_value().
  bool skipping_next() const;
  void skip_value();

  bool done() const { return root_done_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  int depth() const { return depth_; }

  // For kinds.
  bool fail(std::string reason);
  bool fail_type(const Scalar& found, const ValueKind& expected);
  bool fail_type_container(bool is_array, const ValueKind& expected);
  bool fail_value(const Scalar& found, std::string_view expected);
  bool push_list(void* list, void* (*emplace_back)(void*), const ValueKind* element);
  bool push_record(void* record, const RecordSchema& schema, bool is_array);
  bool push_variant_object(void* dest);

  static constexpr int kMaxDepth = 127;

 private:
  struct Frame {
    enum class Type : std::uint8_t { record_object, record_array, list, skip, variant_object };
    Type type;
    void* dest = nullptr;
    const RecordSchema* schema = nullptr;
    void* (*emplace_back)(void*) = nullptr;
    const ValueKind* element = nullptr;
    std::uint64_t seen = 0;       // record_object: bit per field already read
    int expecting = -1;           // record_object: field index of the next value; -2 skip it; -1 a key is due
    std::size_t index = 0;        // record_array: next position; skip: nesting; variant_object: keys seen
    std::size_t length = 0;       // record_array: element count when known
  };
  struct Slot {
    const ValueKind* kind = nullptr;  // null: the value is skipped
    void* dest = nullptr;
  };
  bool next_slot(Slot& slot);
  void value_finished();

  Source source_;
  const ValueKind* root_kind_;
  void* root_dest_;
  bool root_started_ = false;
  bool root_done_ = false;
  bool failed_ = false;
  int depth_ = 0;
  std::size_t pending_length_ = 0;  // element count of the array being opened, when known
  std::string error_;
  std::vector<Frame> stack_;
};

// ---- kinds of the value types records are made of ----

namespace kinds {
bool text_scalar(Engine& engine, void* dest, Scalar& value);
bool text_start(Engine& engine, void* dest, bool is_array);
bool shared_text_scalar(Engine& engine, void* dest, Scalar& value);
bool boolean_scalar(Engine& engine, void* dest, Scalar& value);
bool boolean_start(Engine& engine, void* dest, bool is_array);
bool u16_scalar(Engine& engine, void* dest, Scalar& value);
bool u16_start(Engine& engine, void* dest, bool is_array);
bool u32_scalar(Engine& engine, void* dest, Scalar& value);
bool u32_start(Engine& engine, void* dest, bool is_array);
bool u64_scalar(Engine& engine, void* dest, Scalar& value);
bool u64_start(Engine& engine, void* dest, bool is_array);
bool i64_scalar(Engine& engine, void* dest, Scalar& value);
bool i64_start(Engine& engine, void* dest, bool is_array);
bool account_type_scalar(Engine& engine, void* dest, Scalar& value);
bool account_type_start(Engine& engine, void* dest, bool is_array);
bool sequence_scalar(Engine& engine, void* dest, Scalar& value);

inline constexpr ValueKind text{"a string", nullptr, &text_scalar, &text_start};
// Read and refused like a text; only where it is kept differs.
inline constexpr ValueKind shared_text{"a string", nullptr, &shared_text_scalar, &text_start};
inline constexpr ValueKind boolean{"a boolean", nullptr, &boolean_scalar, &boolean_start};
inline constexpr ValueKind u16{"u16", nullptr, &u16_scalar, &u16_start};
inline constexpr ValueKind u32{"u32", nullptr, &u32_scalar, &u32_start};
inline constexpr ValueKind u64{"u64", nullptr, &u64_scalar, &u64_start};
inline constexpr ValueKind i64{"i64", nullptr, &i64_scalar, &i64_start};
// The one-valued account kind: the string "standard", or the object
// {"standard":null}.
inline constexpr ValueKind account_type{"`standard`", nullptr, &account_type_scalar, &account_type_start};
}  // namespace kinds

template <class T>
struct KindOf;

template <class T>
const ValueKind& kind_of() {
  return KindOf<T>::kind;
}

template <> struct KindOf<std::string> { static constexpr const ValueKind& kind = kinds::text; };
template <> struct KindOf<SharedText> { static constexpr const ValueKind& kind = kinds::shared_text; };
template <> struct KindOf<bool> { static constexpr const ValueKind& kind = kinds::boolean; };
template <> struct KindOf<std::uint16_t> { static constexpr const ValueKind& kind = kinds::u16; };
template <> struct KindOf<std::uint32_t> { static constexpr const ValueKind& kind = kinds::u32; };
template <> struct KindOf<std::uint64_t> { static constexpr const ValueKind& kind = kinds::u64; };
template <> struct KindOf<std::int64_t> { static constexpr const ValueKind& kind = kinds::i64; };
template <> struct KindOf<AccountType> { static constexpr const ValueKind& kind = kinds::account_type; };

// Optional values: null gives none; anything else is read as the inner type
// and fails with the inner type's phrase.
template <class T>
struct KindOf<std::optional<T>> {
  static bool on_scalar(Engine& engine, void* dest, Scalar& value) {
    auto& slot = *static_cast<std::optional<T>*>(dest);
    if (value.type == Scalar::Type::null) {
      slot.reset();
      return true;
    }
    return kind_of<T>().on_scalar(engine, &slot.emplace(), value);
  }
  static bool on_start(Engine& engine, void* dest, bool is_array) {
    auto& slot = *static_cast<std::optional<T>*>(dest);
    return kind_of<T>().on_start(engine, &slot.emplace(), is_array);
  }
  static constexpr ValueKind kind{KindOf<T>::kind.expected, KindOf<T>::kind.schema, &on_scalar, &on_start};
};

// Lists: a JSON array read element by element; the first failing element
// fails the whole list.
template <class T>
struct KindOf<std::vector<T>> {
  static void* emplace_back(void* list) { return &static_cast<std::vector<T>*>(list)->emplace_back(); }
  static bool on_start(Engine& engine, void* dest, bool is_array) {
    if (!is_array) return engine.fail_type_container(false, kind);
    return engine.push_list(dest, &emplace_back, &kind_of<T>());
  }
  static constexpr ValueKind kind{"a sequence", nullptr, &kinds::sequence_scalar, &on_start};
};

// Records: an object by key or an array by position.
template <class R>
struct KindOf {
  static_assert(std::is_class_v<R>, "no JSON reading rule for this type");
  static bool on_scalar(Engine& engine, void*, Scalar& value) { return engine.fail_type(value, kind); }
  static bool on_start(Engine& engine, void* dest, bool is_array) {
    return engine.push_record(dest, record_schema<R>(), is_array);
  }
  static constexpr ValueKind kind{{}, &record_schema<R>, &on_scalar, &on_start};
};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
void* locate_member(void* record) {
  using Traits = MemberOf<decltype(Member)>;
  return &(static_cast<typename Traits::Class*>(record)->*Member);
}

// One row of a record's field table.
template <auto Member>
constexpr FieldRule field(std::string_view key, Presence presence = Presence::required) {
  using Traits = MemberOf<decltype(Member)>;
  return FieldRule{key, &KindOf<typename Traits::Type>::kind, &locate_member<Member>, presence};
}

// ---- entry points ----

// Reads into `dest` (value-initialised by the caller); the failure reason on error.
std::optional<std::string> read_value_into(const nlohmann::json& value, const ValueKind& kind, void* dest);
std::optional<std::string> take_value_into(nlohmann::json& value, const ValueKind& kind, void* dest);
std::optional<std::string> read_text_into(std::string_view text, const ValueKind& kind, void* dest);

}  // namespace velto::records::json_read

namespace velto::records {

// Reads a T from a parsed JSON value, leaving the value as it is.
template <class T>
Result<T> read_json_value(const nlohmann::json& value) {
  T out{};
  if (auto reason = json_read::read_value_into(value, json_read::kind_of<T>(), &out)) return fail(std::move(*reason));
  return out;
}

// Reads a T from a parsed JSON value, moving its texts out of it.
template <class T>
Result<T> take_json_value(nlohmann::json&& value) {
  T out{};
  if (auto reason = json_read::take_value_into(value, json_read::kind_of<T>(), &out)) return fail(std::move(*reason));
  return out;
}

// Reads a T from JSON text; the whole text must be consumed.
template <class T>
Result<T> read_json_text(std::string_view text) {
  T out{};
  if (auto reason = json_read::read_text_into(text, json_read::kind_of<T>(), &out)) return fail(std::move(*reason));
  return out;
}

}  // namespace velto::records
