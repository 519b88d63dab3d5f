// The compact UID set writer.
#include "mail/uid_set.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace velto::mail {

// Brings UIDs into ascending order without repeats, for two uses: compact_uid_set writes them as
// ranges, and UidSet keeps them for membership tests. UidSet answers by binary search, its Walker
// by moving a kept position forward; both rely on the order the constructor establishes.
std::string compact_uid_set(std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Once sorted and without repeats, a 0 can only be the single first element.
  if (!sorted.empty() && sorted.front() == 0) sorted.erase(sorted.begin());
  std::string out;
  out.reserve(sorted.size() * 4);
  std::size_t i = 0;
  while (i < sorted.size()) {
    std::size_t j = i;
    // Consecutive numbers cannot overflow here: the run stops at the last UID.
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    if (j == i) {
      fmt::format_to(std::back_inserter(out), "{}", sorted[i]);
    } else {
      fmt::format_to(std::back_inserter(out), "{}:{}", sorted[i], sorted[j]);
    }
    // With 1, 2, 3, 5 the first run has i = 0 and j = 2, writes "1:3" and resumes at index 3.
    i = j + 1;
  }
  return out;
}

UidSet::UidSet(std::vector<std::uint32_t> uids) : uids_(std::move(uids)) {
  if (!std::is_sorted(uids_.begin(), uids_.end())) std::sort(uids_.begin(), uids_.end());
  uids_.erase(std::unique(uids_.begin(), uids_.end()), uids_.end());
}

bool UidSet::contains(std::uint32_t uid) const { return std::binary_search(uids_.begin(), uids_.end(), uid); }

bool UidSet::Walker::contains(std::uint32_t uid) {
  const std::vector<std::uint32_t>& v = *uids_;
  // at_ otherwise only moves forward, so a smaller UID needs a new search from the start.
  if (uid < last_) {
    at_ = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), uid) - v.begin());
  } else {
    while (at_ < v.size() && v[at_] < uid) ++at_;
  }
  last_ = uid;
  return at_ < v.size() && v[at_] == uid;
}

}  // namespace velto::mail
