// The account commands: imap_list_accounts, imap_add_account,
// imap_update_account and imap_remove_account. An account lives in three
// places (its row in "accounts.db" with its secrets in the credential store,
// its entry in the account map, its cache file) and has background work
// (indexing, IDLE watchers) under the account task supervisor; these commands
// keep the four in step.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/account_registry.hpp"
#include "app/account_store.hpp"
#include "app/bridge_state.hpp"
#include "app/new_account_id.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "mail/account_background.hpp"
#include "mail/account_tasks.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "records/json_value.hpp"
#include "runtime/runtime.hpp"

namespace velto::commands {
namespace {

using nlohmann::json;
using records::AccountConfig;

// --- the record from the front-end's settings object ---
// The reading never refuses a value: what does not fit a field leaves it empty.

const json* member(const json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

std::string text_or_empty(const json& settings, const char* key) {
  const json* v = member(settings, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A string, kept even when empty.
std::optional<std::string> any_text(const json& settings, const char* key) {
  const json* v = member(settings, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A string that is not empty.
std::optional<std::string> filled_text(const json& settings, const char* key) {
  auto text = any_text(settings, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A JSON integer from 0 upward (no sign, fraction or exponent) up to `max`;
// a port above 65535 reads as no port rather than being cut to 16 bits.
std::optional<std::uint64_t> whole_number(const json& settings, const char* key, std::uint64_t max) {
  const json* v = member(settings, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto n = v->get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

std::optional<std::uint16_t> port(const json& settings, const char* key) {
  auto n = whole_number(settings, key, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

AccountConfig account_from_settings(const json& settings, std::string id) {
  AccountConfig c;
  c.id = std::move(id);
  c.name = text_or_empty(settings, "name");
  c.email = text_or_empty(settings, "email");
  c.username = text_or_empty(settings, "username");
  c.password = text_or_empty(settings, "password");
  c.imap_host = any_text(settings, "imap_host");
  c.smtp_host = any_text(settings, "smtp_host");
  c.smime_p12_path = any_text(settings, "smime_p12_path");
  c.smime_p12_password = any_text(settings, "smime_p12_password");
  c.caldav_url = filled_text(settings, "caldav_url");
  c.carddav_url = filled_text(settings, "carddav_url");
  c.oauth2_token = filled_text(settings, "oauth2_token");
  c.oauth2_refresh_token = filled_text(settings, "oauth2_refresh_token");
  c.oauth2_client_id = filled_text(settings, "oauth2_client_id");
  c.oauth2_client_secret = filled_text(settings, "oauth2_client_secret");
  c.oauth2_token_url = filled_text(settings, "oauth2_token_url");
  c.imap_port = port(settings, "imap_port");
  c.smtp_port = port(settings, "smtp_port");
  c.oauth2_token_expires_at = whole_number(settings, "oauth2_token_expires_at", UINT64_MAX);
  // Not read from the settings: the kind, both TLS choices (always on) and
  // the groupware address.
  c.account_type = records::AccountType::standard;
  c.imap_tls = true;
  c.smtp_tls = true;
  c.pelum_url.reset();
  return c;
}

// --- store jobs for the blocking pool (SQLite and the credential store) ---

auto save_job(AccountConfig record) {
  return [record = std::move(record)]() -> Result<void> {
    auto conn = app::open_accounts_db();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return app::save_account_config(*conn, record);
  };
}

auto delete_job(std::string account_id) {
  return [account_id = std::move(account_id)]() -> Result<void> {
    auto conn = app::open_accounts_db();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return app::delete_account_config(*conn, account_id);
  };
}

auto remove_cache_job(std::string account_id) {
  return [account_id = std::move(account_id)]() { return mail::remove_account_cache(account_id); };
}

// --- the commands ---

asio::awaitable<dispatch::Reply> list_accounts(app::BridgeState state) {
  auto map = co_await state.account_map->read();
  if (!map) co_return fail(kAccountLockCancelled);
  std::vector<records::Json> items;
  items.reserve(map->size());
  for (const auto& [id, entry] : *map) items.push_back(records::account_config_to_json_value(entry.config));
  co_return records::json_value_to_text(records::json_array_from_values(items));
}

asio::awaitable<dispatch::Reply> add_account(app::BridgeState state, json settings) {
  auto id = app::new_account_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  AccountConfig record = account_from_settings(settings, *id);

  // An account that cannot be kept is neither registered nor started: it
  // would vanish at the next start with whatever the user set up meanwhile.
  auto saving = runtime::run_blocking(save_job(records::clone_account_config(record)));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  mail::start_account_added_task(mail::AccountTasks::global(), records::clone_account_config(record),
                                 state.event_sender);

  auto map = co_await state.account_map->write();
  if (!map) co_return fail(kAccountLockCancelled);
  const std::string registered = app::register_account_clients(*map, std::move(record));
  records::Json reply = records::Json::object();
  records::json_object_put_text(reply, "id", registered);
  co_return records::json_value_to_text(reply);
}

asio::awaitable<dispatch::Reply> update_account(app::BridgeState state, std::string account_id, json settings) {
  AccountConfig record = account_from_settings(settings, account_id);
  auto map = co_await state.account_map->write();
  if (!map) co_return fail(kAccountLockCancelled);
  if (app::find_account(*map, account_id) == nullptr) co_return fail(app::kAccountNotFound);

  // A store that refuses the new settings leaves the old entry in place.
  auto saving = runtime::run_blocking(save_job(records::clone_account_config(record)));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  (void)app::register_account_clients(*map, records::clone_account_config(record));
  // Under the write guard, so no command uses the old pool meanwhile: the
  // running tasks stop, the pool goes, and the watchers start again on the
  // same mailboxes with the new settings.
  auto retiring = mail::retire_account(mail::AccountTasks::global(), account_id, std::move(record),
                                       state.event_sender);
  co_await std::move(retiring);
  co_return std::string("null");
}

asio::awaitable<dispatch::Reply> remove_account(app::BridgeState state, std::string account_id) {
  // The row is deleted under the write guard, so an update running at the
  // same time cannot write it back.
  auto map = co_await state.account_map->write();
  if (!map) co_return fail(kAccountLockCancelled);

  auto deleting = runtime::run_blocking(delete_job(account_id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));

  // The tasks stop (and the cache closes) before the file goes, so none of
  // them recreates it.
  auto retiring = mail::retire_account(mail::AccountTasks::global(), account_id, std::nullopt, state.event_sender);
  co_await std::move(retiring);
  auto removing = runtime::run_blocking(remove_cache_job(account_id));
  (void)co_await std::move(removing);  // a cache file that cannot go is left behind, as before

  if (map->erase(account_id) == 0) co_return fail(app::kAccountNotFound);
  co_return std::string("null");
}

}  // namespace

Result<void> register_imap_account_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  auto list = [state](dispatch::Args) -> asio::awaitable<dispatch::Reply> {
    auto op = list_accounts(state);
    co_return co_await std::move(op);
  };
  if (auto ok = dispatcher.register_async("imap_list_accounts", std::move(list)); !ok) return ok;

  auto add = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto settings = args.take_json("config");
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto op = add_account(state, std::move(*settings));
    co_return co_await std::move(op);
  };
  if (auto ok = dispatcher.register_async("imap_add_account", std::move(add)); !ok) return ok;

  auto update = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto settings = args.take_json("config");
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto op = update_account(state, std::move(*account_id), std::move(*settings));
    co_return co_await std::move(op);
  };
  if (auto ok = dispatcher.register_async("imap_update_account", std::move(update)); !ok) return ok;

  auto remove = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto op = remove_account(state, std::move(*account_id));
    co_return co_await std::move(op);
  };
  return dispatcher.register_async("imap_remove_account", std::move(remove));
}

}  // namespace velto::commands
