// A throwaway certificate authority for tests, made in-process with OpenSSL:
// fast enough for unit tests and trusted only through SSL_CERT_FILE.
#pragma once

#include <string>
#include <vector>

namespace velto::test {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// Adds the PEM certificates (a CA) to the trust bundle of this test process:
// SSL_CERT_FILE is pointed at a private bundle holding every CA added so far
// plus the file SSL_CERT_FILE named before the first call. It changes the
// environment, so call it (or TestPki::instance(), a FakePeer, the facts
// readers) before other threads may be connecting.
void add_trusted_ca_pem(const std::string& pem);

class TestPki {
 public:
  // The process-wide CA, trusted through add_trusted_ca_pem on first use.
  static const TestPki& instance();

  const std::string& ca_pem() const { return ca_pem_; }
  // A server certificate signed by this CA for the given names; IP literals
  // become IP address entries, everything else DNS entries. Cached per name list.
  CertAndKey issue(const std::vector<std::string>& names) const;
  // A certificate for the same names signed by a different, untrusted CA.
  CertAndKey issue_untrusted(const std::vector<std::string>& names) const;

  struct State;

 private:
  TestPki();
  State* state_;
  std::string ca_pem_;
};

}  // namespace velto::test
