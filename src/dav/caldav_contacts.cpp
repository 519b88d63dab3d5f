// The contacts side of the DAV adapter. Not in this build yet: every
// operation answers that it is not available.
#include "dav/caldav_adapter.hpp"

namespace velto::dav {
namespace {
constexpr const char* kContactsNotAvailable = "contacts over CardDAV are not available yet";
}

asio::awaitable<Result<std::vector<AddressBookInfo>>> CaldavAdapter::get_addressbooks() const {
  co_return fail(kContactsNotAvailable);
}

asio::awaitable<Result<std::vector<records::Contact>>> CaldavAdapter::get_contacts(std::string_view) const {
  co_return fail(kContactsNotAvailable);
}

asio::awaitable<Result<std::string>> CaldavAdapter::create_contact(std::string_view, records::Contact) const {
  co_return fail(kContactsNotAvailable);
}

asio::awaitable<Result<void>> CaldavAdapter::update_contact(std::string_view, std::string_view,
                                                            records::Contact) const {
  co_return fail(kContactsNotAvailable);
}

asio::awaitable<Result<void>> CaldavAdapter::delete_contact(std::string_view, std::string_view) const {
  co_return fail(kContactsNotAvailable);
}

}  // namespace velto::dav
