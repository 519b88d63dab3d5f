// The scripted HTTP/HTTPS peer that tests/servers/http_peer.py runs as the
// CTest fixture "http_peer": its facts, and its control side door through
// which a test scripts responses and reads back what the peer received.
//
// Tests running at the same time share one peer, so each test works under a
// path prefix of its own (HttpPeer::prefix()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velto::test {

struct HttpPeerFacts {
  std::string host;             // "localhost": the name in the server certificate
  std::string address;          // "127.0.0.1"
  std::string other_address;    // "127.0.0.2": its certificate names only "otherhost"
  std::uint16_t plain_port = 0;  // http on 127.0.0.1
  std::uint16_t tls_port = 0;    // https on 127.0.0.1
  std::uint16_t other_port = 0;  // https on 127.0.0.2
  std::uint16_t control_port = 0;
  std::string ca_file;
};

// Reads the facts file and trusts the fixtures' CA in this process.
velto::Result<HttpPeerFacts> http_peer_facts();

// One request as the peer received it.
struct ReceivedRequest {
  int conn = 0;           // the peer's number of the connection it came on
  std::string listener;   // "plain", "tls" or "other"
  std::string method;
  std::string target;     // as on the request line (path and query)
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  // The first header of that name (ASCII case-insensitive), or nothing.
  const std::string* header(std::string_view name) const;
};

class HttpPeer {
 public:
  // `tag` makes the prefix readable in logs; a unique suffix is added.
  HttpPeer(HttpPeerFacts facts, std::string_view tag);
  ~HttpPeer();  // forgets this test's routes and log

  const HttpPeerFacts& facts() const { return facts_; }
  // "/t/<tag>-<unique>"; every path a test uses starts with it.
  const std::string& prefix() const { return prefix_; }
  // "http://127.0.0.1:<plain><prefix><path>" and the https forms.
  std::string http_url(std::string_view path) const;
  std::string https_url(std::string_view path) const;        // https://localhost:<tls>...
  std::string other_https_url(std::string_view path) const;  // https://127.0.0.2:<other>...

  // Scripts the responses of prefix()+path (see http_peer.py for the keys).
  velto::Result<void> route(std::string_view path, const nlohmann::json& responses);
  // Registers the imitation OAuth2 provider under prefix()+path: its
  // endpoints are path + "/authorize" and path + "/token". `config` holds the
  // keys of tests/servers/oauth_provider.py other than "prefix".
  velto::Result<void> oauth_provider(std::string_view path, nlohmann::json config);
  // Registers the imitation calendar JSON API under prefix()+path (its
  // addresses start with path + "/calendar/v3/"); `config` holds the keys of
  // tests/servers/google_calendar.py other than "prefix".
  velto::Result<void> calendar_api(std::string_view path, nlohmann::json config);
  // The imitation's events by calendar id, as they are now.
  velto::Result<nlohmann::json> calendar_api_events(std::string_view path);
  // What the peer received under prefix(), oldest first.
  velto::Result<std::vector<ReceivedRequest>> received();

 private:
  velto::Result<std::string> control(std::string_view method, std::string_view target, std::string_view body);

  HttpPeerFacts facts_;
  std::string prefix_;
};

}  // namespace velto::test
