// A text that copies of a record share instead of duplicating. A recurring
// event's instances all carry their master's raw block, title and calendar
// id: as shared text every copy points at one buffer, so a listing of
// thousands of instances holds those bytes once. The text itself never
// changes; assigning gives the holder a new buffer and leaves the other
// copies as they were.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace velto::records {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) { assign(std::move(text)); }
  SharedText(const char* text) : SharedText(std::string(text)) {}
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}

  SharedText& operator=(std::string text) {
    assign(std::move(text));
    return *this;
  }
  SharedText& operator=(const char* text) { return *this = std::string(text); }

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::size_t find(std::string_view what, std::size_t from = 0) const { return str().find(what, from); }
  std::string substr(std::size_t pos = 0, std::size_t count = std::string::npos) const {
    return str().substr(pos, count);
  }
  void clear() { text_.reset(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  // The empty text needs no buffer at all.
  void assign(std::string text) {
    if (text.empty()) text_.reset();
    else text_ = std::make_shared<const std::string>(std::move(text));
  }

  std::shared_ptr<const std::string> text_;
};

}  // namespace velto::records
