// Shared pieces of the message-changing tests against the scripted peer:
// adapters pointed at a peer, scripts of a logged-in session, running a
// series of operations on one adapter (so later ones reuse the session), and
// reading the IMAP protocol log of a throwaway home.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "platform/known_folders.hpp"
#include "support/fake_peer.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail::testing {

// Without UIDPLUS: the fall-backs end with plain EXPUNGE.
inline const std::string kPlainGreeting = "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n";
inline const std::string kUidplusGreeting = "* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ready\r\n";
inline const std::string kSelectOk =
    "* 4 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK [READ-WRITE] Select completed\r\n";

inline velto::test::PeerScript session_with(const std::string& greeting) {
  return velto::test::PeerScript().send(greeting).expect("{tag} LOGIN \"u\" \"p\"").send("{tag} OK Logged in\r\n");
}

// A script step pair: the command line, then the server's answer.
inline velto::test::PeerScript& exchange(velto::test::PeerScript& s, std::string line, std::string answer) {
  return s.expect(std::move(line)).send(std::move(answer));
}

using AdapterOp = std::function<asio::awaitable<Result<void>>(const ImapAdapter&)>;

inline std::string outcome_text(const Result<void>& r) { return r ? std::string("ok") : r.error().message; }

// Runs the operations one after the other on one adapter, then (unless
// `keep_pool`) retires its pool: idle sessions are logged out, which shows
// which ones went back.
inline std::vector<std::string> run_ops(const ImapAdapter& adapter, const std::vector<AdapterOp>& ops,
                                        bool keep_pool = false) {
  return run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const AdapterOp& op : ops) {
      auto pending = op(adapter);
      auto r = co_await std::move(pending);
      out.push_back(outcome_text(r));
    }
    if (!keep_pool) {
      auto retire = retire_pool(adapter.account_id);
      co_await std::move(retire);
    }
    co_return out;
  });
}

inline std::string run_op(const ImapAdapter& adapter, const AdapterOp& op) { return run_ops(adapter, {op}).at(0); }

// The texts of the IMAP protocol log lines (time stamps cut off), oldest first.
inline std::vector<std::string> protocol_log_texts() {
  std::vector<std::string> out;
  auto dir = platform::temp_dir();
  if (!dir) return out;
  std::ifstream in(*dir / "velto-all-imap.log");
  std::string line;
  while (std::getline(in, line)) {
    auto cut = line.find("] ");
    out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
  }
  return out;
}

// How often `needle` occurs in `haystack`.
inline std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace velto::mail::testing
