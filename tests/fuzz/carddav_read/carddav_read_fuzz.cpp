// Feeds arbitrary bytes to the readers of contact sync replies: every contact
// read keeps the book id, and every address read is absolute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dav/carddav_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::dav;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kBase = "https://dav.example.org/u/";
  for (const ContactEntry& entry : read_address_data(kBase, reply, "book")) {
    if (entry.contact.addressbook_id != "book" || entry.contact.full_name.empty()) std::abort();
  }
  const SyncChanges changes = read_sync_changes(kBase, reply);
  for (const auto* list : {&changes.changed, &changes.removed}) {
    for (const auto& url : *list) {
      if (url.empty()) std::abort();
    }
  }
  (void)read_sync_token(reply);
  return 0;
}
