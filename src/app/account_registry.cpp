// Building an account's entry: a new mail adapter and its calendar and
// contacts sides (two DAV adapters over one shared connection state when the
// account has DAV addresses, the stand-ins otherwise).
#include "app/account_registry.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/account_store.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/debug_log.hpp"
#include "dav/unconfigured_adapters.hpp"
#include "mail/imap_adapter.hpp"
#include "platform/known_folders.hpp"

namespace velto::app {
namespace {

// The calendar side's debug file: caldav-debug.log in the private temporary
// folder, readable by this user only, opened once on the first line and kept
// open for the run. Each line is one appending write (finished after a short
// write, retried when interrupted), so readers see it at once; failures are
// ignored (the trace never stops an operation).
struct DebugFile {
  std::mutex lock;
  std::string path;
  int fd = -1;
  bool tried = false;
};

DebugFile& debug_file() {
  static DebugFile file;
  return file;
}

void append_debug_line(std::string_view text) {
  DebugFile& file = debug_file();
  std::lock_guard guard(file.lock);
  if (!file.tried) {
    file.tried = true;
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (file.fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void install_dav_debug_file() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto folder = platform::temp_dir();
    if (!folder) return;
    debug_file().path = (*folder / "caldav-debug.log").string();
    dav::set_debug_sink(&append_debug_line);
  });
}

dav::DavAccountSettings dav_settings(const records::AccountConfig& config, const DavPlan& plan) {
  dav::DavAccountSettings s;
  s.account_id = config.id;
  s.base_url = plan.base_url;
  s.username = config.username;
  s.password = config.password;
  s.caldav_url = config.caldav_url;
  s.carddav_url = config.carddav_url;
  if (config.oauth2_token_expires_at)
    s.tokens.expires_at = static_cast<std::int64_t>(*config.oauth2_token_expires_at);
  s.tokens.access_token = config.oauth2_token;
  s.tokens.refresh_token = config.oauth2_refresh_token;
  s.tokens.client_id = config.oauth2_client_id;
  s.tokens.client_secret = config.oauth2_client_secret;
  s.tokens.token_url = config.oauth2_token_url;
  s.is_google = plan.is_google;
  s.save_tokens = [](const std::string& id, const std::string& access_token,
                     const std::optional<std::string>& refresh_token, std::optional<std::uint64_t> expires_at) {
    return resave_oauth_tokens(id, access_token, refresh_token, expires_at);
  };
  return s;
}

}  // namespace

std::optional<DavPlan> plan_dav_sides(const records::AccountConfig& config) {
  if (!config.caldav_url && !config.carddav_url) return std::nullopt;
  DavPlan plan;
  plan.base_url = config.caldav_url ? *config.caldav_url : *config.carddav_url;
  plan.calendar = config.caldav_url.has_value();
  plan.contacts = config.carddav_url.has_value();
  if (config.caldav_url && config.caldav_url->find("google") != std::string::npos) {
    plan.is_google = true;
  } else if (config.oauth2_token_url && config.oauth2_token_url->find("googleapis") != std::string::npos) {
    plan.is_google = true;
  }
  return plan;
}

std::string register_account_clients(AccountMap& map, records::AccountConfig config) {
  std::string id = config.id;
  std::string key = config.id;
  auto mail = std::make_shared<const mail::ImapAdapter>(mail::new_imap_adapter(config));
  std::shared_ptr<const dav::CalendarAdapter> calendar = std::make_shared<const dav::UnconfiguredCalendar>();
  std::shared_ptr<const dav::ContactsAdapter> contacts = std::make_shared<const dav::UnconfiguredContacts>();
  if (auto plan = plan_dav_sides(config)) {
    // Without an HTTP client both sides keep the stand-ins.
    if (auto account = dav::make_dav_account(dav_settings(config, *plan))) {
      install_dav_debug_file();
      // Copies of one DavAccount share its tokens, HTTP client and discovery.
      if (plan->calendar) calendar = std::make_shared<const dav::CaldavAdapter>(*account);
      if (plan->contacts) contacts = std::make_shared<const dav::CaldavAdapter>(std::move(*account));
    }
  }
  AccountEntry entry{std::move(config), std::move(mail), std::move(calendar), std::move(contacts)};
  map.insert_or_assign(std::move(key), std::move(entry));
  return id;
}

}  // namespace velto::app
