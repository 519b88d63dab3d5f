// What the send and draft tests read back from the real peers: the messages
// of a Dovecot mailbox through a session of its own, and the SMTP sink's
// spool entries.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imap/session.hpp"
#include "mail/imap_pool.hpp"
#include "support/files.hpp"
#include "support/servers.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::test {

// A subject no other test, repetition or run uses.
inline std::string unique_marker(std::string_view what) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}-{}-{}", what, ::getpid(), ++counter,
                     std::chrono::system_clock::now().time_since_epoch().count());
}

struct StoredMessage {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string bytes;
};

// Every message of `mailbox` whose text holds `marker` (searched by the server
// as TEXT), with its flags and whole text; an error text when the server
// could not be read.
inline Result<std::vector<StoredMessage>> messages_with(const DovecotFacts& facts, const std::string& user,
                                                        const std::string& password, const std::string& mailbox,
                                                        const std::string& marker) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<std::vector<StoredMessage>>> {
    mail::ImapServerParams params;
    params.host = facts.host;
    params.port = facts.port;
    params.username = user;
    params.password = password;
    auto connecting = mail::connect_session(params);
    auto session = co_await std::move(connecting);
    if (!session) co_return std::unexpected(session.error());
    imap::Session& s = **session;
    auto selecting = s.select(mailbox);
    auto selected = co_await std::move(selecting);
    if (!selected) co_return std::unexpected(selected.error().to_error());
    // Named: the commands read their text arguments while they run.
    const std::string criteria = "TEXT \"" + marker + "\"";
    auto searching = s.uid_search(criteria);
    auto found = co_await std::move(searching);
    if (!found) co_return std::unexpected(found.error().to_error());
    std::vector<StoredMessage> out;
    for (std::uint32_t uid : *found) {
      const std::string uid_text = std::to_string(uid);
      auto fetching = s.uid_fetch(uid_text, "(UID FLAGS BODY.PEEK[])");
      auto fetched = co_await std::move(fetching);
      if (!fetched) co_return std::unexpected(fetched.error().to_error());
      for (const imap::FetchData& f : *fetched) {
        const std::string* body = f.section("");
        if (!f.uid || !body) continue;
        out.push_back({*f.uid, f.flags.value_or(std::vector<std::string>{}), *body});
      }
    }
    auto bye = s.logout();
    co_await std::move(bye);
    co_return out;
  });
}

struct SpoolEntry {
  std::string eml;
  nlohmann::json meta;
};

// The sink's entries whose message holds `marker`; an entry counts once its
// .json exists (written last).
inline std::vector<SpoolEntry> spooled_with(const SmtpSinkFacts& sink, const std::string& marker) {
  std::vector<SpoolEntry> out;
  for (const auto& entry : std::filesystem::directory_iterator(sink.spool)) {
    if (entry.path().extension() != ".json") continue;
    auto eml_path = entry.path();
    eml_path.replace_extension(".eml");
    std::string eml = read_text_file(eml_path);
    if (eml.find(marker) == std::string::npos) continue;
    out.push_back({std::move(eml), nlohmann::json::parse(read_text_file(entry.path()))});
  }
  return out;
}

// The header block of a message: everything before the first empty line.
inline std::string header_block(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 2);
}

}  // namespace velto::test
