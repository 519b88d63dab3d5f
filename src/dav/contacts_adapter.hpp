// The per-account contacts interface: the five asynchronous operations that the
// contacts commands call on the adapter held in the account's entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "records/contact.hpp"

namespace velto::dav {

// One address book as the address-book listing gives it.
struct AddressBookInfo {
  std::string id;  // the address book's URL: the handle the other operations take back
  std::string name;
  bool writable = false;

  friend bool operator==(const AddressBookInfo&, const AddressBookInfo&) = default;
};

// Operations in their fixed order. Each returns a pending result that the
// caller awaits to completion; text arguments are borrowed for that time, so
// the caller keeps them alive until the await ends. Records are taken by value.
// An adapter is shared read-only between concurrent operations.
class ContactsAdapter {
 public:
  virtual ~ContactsAdapter() = default;

  virtual asio::awaitable<Result<std::vector<AddressBookInfo>>> get_addressbooks() const = 0;
  virtual asio::awaitable<Result<std::vector<records::Contact>>> get_contacts(
      std::string_view addressbook_id) const = 0;
  // Gives the UID of the created contact.
  virtual asio::awaitable<Result<std::string>> create_contact(std::string_view addressbook_id,
                                                              records::Contact contact) const = 0;
  virtual asio::awaitable<Result<void>> update_contact(std::string_view addressbook_id, std::string_view uid,
                                                       records::Contact contact) const = 0;
  virtual asio::awaitable<Result<void>> delete_contact(std::string_view addressbook_id,
                                                       std::string_view uid) const = 0;
};

}  // namespace velto::dav
