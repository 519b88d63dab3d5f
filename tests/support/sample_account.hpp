// A sample account record for tests that need one.
#pragma once

#include <string>
#include <utility>

#include "records/account.hpp"

namespace velto::test {

inline records::AccountConfig sample_account(std::string id, std::string name = "Work",
                                             std::string email = "me@example.org") {
  records::AccountConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.email = std::move(email);
  c.username = "me";
  c.password = "hunter2";
  c.imap_host = "imap.example.org";
  c.smtp_host = "smtp.example.org";
  return c;
}

}  // namespace velto::test
