// A small tolerant XML scanner that collects character data, fed in chunks so
// that a document member never has to be held in memory as a whole. It knows
// no DTD: only the five predefined entities and numeric references resolve.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::attachment_text {

// Collects the text of one XML document into `out`. Every text node and CDATA
// section that is not blank is appended untrimmed, followed by one space; a
// text node whose bytes are not UTF-8 or that holds an unresolvable reference
// is skipped. Markup is checked only as far as needed to find its end and to
// match end tags with start tags: at the first error the scan stops and what
// was collected stays.
//
// Before each event the scanner asks whether `already_collected` plus the size
// of `out` is more than `cap`; once it is, the scan stops (the piece that
// crossed the cap is kept whole).
class XmlTextScanner {
 public:
  XmlTextScanner(std::string& out, std::size_t already_collected, std::size_t cap);

  // Adds bytes of the document and scans what is complete.
  void feed(std::string_view chunk);
  // The document has no more bytes: trailing character data counts, an
  // unfinished piece of markup is an error.
  void finish();

  // No more input is wanted: end of document, an error, or the cap passed.
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] bool cap_passed() const;
  // How many bytes of input the scanner holds but has not consumed yet; the
  // reader uses it to grow its reads while one long piece is incomplete.
  [[nodiscard]] std::size_t pending_bytes() const { return buffer_.size() - pos_; }

 private:
  enum class Step { event, need_more, stop };
  void run(bool at_end);
  Step step(bool at_end);
  void text_event(std::string_view raw);
  void cdata_event(std::string_view raw);
  void append_piece(std::string_view text);

  std::string& out_;
  std::size_t already_;
  std::size_t cap_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool bom_checked_ = false;
  bool done_ = false;
  std::vector<std::string> open_elements_;
};

// Convenience for a document held whole in memory.
void collect_xml_text(std::string_view xml, std::string& out, std::size_t cap);

// Resolves the five predefined entities and numeric character references in
// character data; false when a reference is anything else or malformed.
bool resolve_xml_references(std::string_view raw, std::string& out);

}  // namespace velto::attachment_text
