// Reads the KEY=VALUE facts files that the server fixtures write into the build tree.
#include "support/servers.hpp"

#include <charconv>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

#include "support/http_peer.hpp"
#include "support/test_pki.hpp"

#ifndef VELTO_TEST_SERVERS_DIR
#error "VELTO_TEST_SERVERS_DIR must name the fixtures' state folder"
#endif

namespace velto::test {
namespace {

using Facts = std::map<std::string, std::string>;

// Turns the facts file of a server fixture into a filled struct. Each public reader gives
// load_facts a list that pairs keys with the strings of its own result; load_facts parses the file
// into a map, checks the port, copies the values and then makes this process trust the CA. The
// first step that fails ends the call, and its error travels up through the Result. Nothing is
// kept between calls, so a second call reads the file again.
velto::Result<Facts> read_facts(const std::string& name) {
  std::string path = std::string(VELTO_TEST_SERVERS_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) return velto::fail("no facts file {} (was the fixture started?)", path);
  Facts facts;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' separates, so a value may hold more of them: "PASSWORD=a=b" gives the key
    // PASSWORD and the value "a=b".
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    // Spaces around '=' are kept, and a key that occurs twice ends with its later value.
    facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

// A missing key is an error, but a key with nothing after its '=' is found and gives an empty
// string. LIMITED_ADDRESS must therefore stand in the file even when it has no value.
velto::Result<std::string> get(const Facts& facts, const std::string& key) {
  auto it = facts.find(key);
  if (it == facts.end()) return velto::fail("facts file lacks {}", key);
  return it->second;
}

velto::Result<std::uint16_t> get_port(const Facts& facts, const std::string& key) {
  auto text = get(facts, key);
  if (!text) return std::unexpected(text.error());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character that is no digit and still reports success, so `end`
  // must be checked too: "993x" gives 993 with the x left over. Port 0 is refused because the
  // facts structs use it for "not set".
  if (ec != std::errc() || end != text->data() + text->size() || value == 0 || value > 65535) {
    return velto::fail("bad port in facts: {}", *text);
  }
  return static_cast<std::uint16_t>(value);
}

velto::Result<void> trust(const std::string& ca_file) {
  std::ifstream in(ca_file, std::ios::binary);
  if (!in) return velto::fail("cannot read {}", ca_file);
  std::ostringstream pem;
  pem << in.rdbuf();
  add_trusted_ca_pem(pem.str());
  return {};
}

// A facts key and the string it fills.
struct Field {
  const char* key;
  // Points into the caller's result or locals, which must outlive the load_facts call.
  std::string* into;
};

// Fills `port` from `port_key` (PORT) and every field from its key in the facts file `name`,
// then trusts the CA file that `ca_file` names by then (one of the fields).
velto::Result<void> load_facts(const std::string& name, std::uint16_t& port, std::initializer_list<Field> fields,
                               const std::string& ca_file, const std::string& port_key = "PORT") {
  auto facts = read_facts(name);
  if (!facts) return std::unexpected(facts.error());
  auto p = get_port(*facts, port_key);
  if (!p) return std::unexpected(p.error());
  port = *p;
  for (const auto& f : fields) {
    auto v = get(*facts, f.key);
    // Values go straight into the caller's strings, so a failure here leaves the earlier fields
    // filled. The readers return only the error and drop that half-filled result.
    if (!v) return std::unexpected(v.error());
    *f.into = std::move(*v);
  }
  // `ca_file` refers to the string that the CA_FILE field has just filled. Before the loop it
  // would still be the empty path.
  return trust(ca_file);
}

}  // namespace

velto::Result<DovecotFacts> dovecot_facts() {
  DovecotFacts out;
  auto loaded = load_facts("dovecot.env", out.port,
                           {{"HOST", &out.host},
                            {"ADDRESS", &out.address},
                            {"USER", &out.user},
                            {"PASSWORD", &out.password},
                            {"USER2", &out.user2},
                            {"PASSWORD2", &out.password2},
                            {"MAILDIR", &out.maildir},
                            {"MAILDIR2", &out.maildir2},
                            {"USER3", &out.user3},
                            {"PASSWORD3", &out.password3},
                            {"MAILDIR3", &out.maildir3},
                            {"LIMITED_ADDRESS", &out.limited_address},
                            {"USER4", &out.user4},
                            {"PASSWORD4", &out.password4},
                            {"OTHER_ADDRESS", &out.other_address},
                            {"CA_FILE", &out.ca_file},
                            {"LOG_FILE", &out.log_file}},
                           out.ca_file);
  if (!loaded) return std::unexpected(loaded.error());
  return out;
}

velto::Result<SmtpSinkFacts> smtp_sink_facts() {
  SmtpSinkFacts out;
  auto loaded = load_facts("smtp_sink.env", out.port,
                           {{"HOST", &out.host},
                            {"USER", &out.user},
                            {"PASSWORD", &out.password},
                            {"USER2", &out.user2},
                            {"PASSWORD2", &out.password2},
                            {"LOCAL_DOMAIN", &out.local_domain},
                            {"SPOOL", &out.spool},
                            {"CA_FILE", &out.ca_file}},
                           out.ca_file);
  if (!loaded) return std::unexpected(loaded.error());
  return out;
}

velto::Result<HttpPeerFacts> http_peer_facts() {
  HttpPeerFacts out;
  // load_facts converts only one port, here the control port. The other three arrive as text and
  // are converted below.
  std::string plain, tls, other;
  auto loaded = load_facts("http_peer.env", out.control_port,
                           {{"HOST", &out.host},
                            {"ADDRESS", &out.address},
                            {"OTHER_ADDRESS", &out.other_address},
                            {"PLAIN_PORT", &plain},
                            {"TLS_PORT", &tls},
                            {"OTHER_PORT", &other},
                            {"CA_FILE", &out.ca_file}},
                           out.ca_file, "CONTROL_PORT");
  if (!loaded) return std::unexpected(loaded.error());
  // Gives 0 for text that is not wholly a number up to 65535, so one value marks every kind of bad
  // port: "8080" gives 8080, while "80 " and "70000" give 0.
  auto port = [](const std::string& text) -> std::uint16_t {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return (ec == std::errc() && end == text.data() + text.size() && value <= 65535) ? static_cast<std::uint16_t>(value) : 0;
  };
  out.plain_port = port(plain);
  out.tls_port = port(tls);
  out.other_port = port(other);
  // The CA has been trusted by now, and stays so when this check fails.
  if (out.plain_port == 0 || out.tls_port == 0 || out.other_port == 0) return velto::fail("bad port in http_peer facts");
  return out;
}

}  // namespace velto::test
