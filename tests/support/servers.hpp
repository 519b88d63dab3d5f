// Connection facts of the real test servers that tests/servers/ starts as CTest
// fixtures (tests that use them declare FIXTURES dovecot / smtp_sink).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace velto::test {

struct DovecotFacts {
  std::string host;               // "localhost": the name in the server certificate
  std::string address;            // "127.0.0.1"
  std::uint16_t port = 0;         // IMAPS (TLS from the first byte)
  std::string user, password;     // first test user
  std::string user2, password2;   // second test user
  std::string maildir, maildir2;  // their Maildir folders (owned by the server's mail user)
  // velto3: 12 mailboxes; on `limited_address` (::1, empty when the machine
  // has no IPv6 loopback) a user may hold at most 10 connections.
  std::string user3, password3, maildir3, limited_address;
  std::string user4, password4;   // an INBOX that no other fixture user shares
  std::string other_address;      // "127.0.0.2": same port, certificate only for "otherhost"
  std::string ca_file;            // the fixtures' throwaway CA
  std::string log_file;
};

struct SmtpSinkFacts {
  std::string host;              // "localhost"
  std::uint16_t port = 0;        // plain SMTP with STARTTLS (required before AUTH and MAIL)
  std::string user, password;    // the Dovecot users, accepted by AUTH PLAIN and AUTH LOGIN
  std::string user2, password2;
  std::string local_domain;      // "localhost": <user>@<local_domain> is delivered to that user's INBOX
  std::string spool;             // each message lands here as <n>.eml with <n>.json (envelope,
                                 // "client_port", "delivered"); other recipients are only stored
  std::string ca_file;
};

// Read the facts file written by the fixture and trust the fixtures' CA in this
// process (see add_trusted_ca_pem). Fail with a clear text when the fixture did not run.
velto::Result<DovecotFacts> dovecot_facts();
velto::Result<SmtpSinkFacts> smtp_sink_facts();

}  // namespace velto::test
