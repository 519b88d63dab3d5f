// Writing UIDs as an IMAP sequence set (RFC 3501 section 9) that stays short
// however many UIDs it names: servers cap the length of a command line, so a
// plain comma list of a large match would be refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace velto::mail {

// The UIDs sorted, each run of consecutive numbers written as one range:
// {9, 1, 2, 3, 5} gives "1:3,5,9". A UID named twice counts once; 0, which no
// message has, is left out; no UIDs give the empty text.
std::string compact_uid_set(std::span<const std::uint32_t> uids);

// A set of UIDs held sorted, each once: built from a search's answer in one
// go (no allocation per UID, as a hash set would make for every one of
// thousands) and then asked about every cached message of a mailbox.
class UidSet {
 public:
  UidSet() = default;
  UidSet(std::initializer_list<std::uint32_t> uids) : UidSet(std::vector<std::uint32_t>(uids)) {}
  // Takes the UIDs in any order; a server's answer usually comes sorted
  // already and is then kept as it is.
  explicit UidSet(std::vector<std::uint32_t> uids);

  [[nodiscard]] bool contains(std::uint32_t uid) const;
  [[nodiscard]] std::size_t size() const { return uids_.size(); }
  [[nodiscard]] bool empty() const { return uids_.empty(); }

  friend bool operator==(const UidSet&, const UidSet&) = default;

  // Answers for UIDs asked in rising order, as a mailbox's rows are read, in
  // constant time per question over the whole walk; a UID below the one
  // asked before is looked up afresh. The set must outlive the walker.
  class Walker {
   public:
    explicit Walker(const UidSet& set) : uids_(&set.uids_) {}
    bool contains(std::uint32_t uid);

   private:
    const std::vector<std::uint32_t>* uids_;
    std::size_t at_ = 0;  // the first UID not below the last one asked
    std::uint32_t last_ = 0;
  };

 private:
  std::vector<std::uint32_t> uids_;  // ascending, no repeats
};

}  // namespace velto::mail
