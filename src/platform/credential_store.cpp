// The credential store over the Secret Service (libsecret), its in-memory test
// double, and the checks and texts of the front-end's entries.
#include "platform/credential_store.hpp"

#include <chrono>
#include <cstring>
#include <string.h>

#include <fmt/core.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/utf8.hpp"

namespace velto::platform {
namespace {

// How long one call may wait for the service, an unlock prompt included.
constexpr unsigned kCallTimeoutSeconds = 120;
// How long a cancelled call gets to wind down before we stop waiting for it.
constexpr unsigned kCancelGraceSeconds = 10;

// Our own schema: the schema name is matched on lookup, so entries of other
// programs that happen to use the same attribute names are never seen.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.morvask-software.velto-offline.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"space", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

const char* space_name(CredentialSpace space) {
  return space == CredentialSpace::account ? "account" : "frontend";
}

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The service is unreachable (no session bus, no provider, locked and not
// unlocked) versus any other failure of it.
Error to_error(const GError* e) {
  std::string message = e && e->message ? e->message : "unknown error";
  bool no_access = e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
                         (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED));
  return Error(fmt::format("{}{}", no_access ? kNoAccessPrefix : kStoreFailurePrefix, message));
}

// Attribute texts travel over D-Bus, which takes only UTF-8 without NUL.
Result<void> check_attribute(std::string_view user) {
  if (!utf8::is_valid(user)) return fail("Attribute user is invalid: not valid UTF-8");
  if (user.find('\0') != std::string_view::npos) return fail("Attribute user is invalid: contains a NUL character");
  return {};
}

struct Attributes {
  std::string user;
  GHashTable* table = nullptr;
  Attributes(CredentialSpace space, std::string_view u) : user(u) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(kCredentialService.data()));
    g_hash_table_insert(table, const_cast<char*>("space"), const_cast<char*>(space_name(space)));
    g_hash_table_insert(table, const_cast<char*>("user"), user.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// One asynchronous libsecret call driven on a private main context of this
// thread, so that it is bounded: after kCallTimeoutSeconds it is cancelled,
// and if it has still not ended kCancelGraceSeconds later we stop waiting.
struct Pending {
  GAsyncResult* result = nullptr;
  bool timed_out = false;
  bool give_up = false;
  GCancellable* cancellable = nullptr;
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

gboolean on_timeout(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->timed_out = true;
  g_cancellable_cancel(p->cancellable);
  return G_SOURCE_REMOVE;
}

gboolean on_give_up(gpointer data) {
  static_cast<Pending*>(data)->give_up = true;
  return G_SOURCE_REMOVE;
}

template <class Start, class Finish>
auto run_bounded(Start start, Finish finish) -> Result<std::invoke_result_t<Finish, GAsyncResult*, GError**>> {
  using T = std::invoke_result_t<Finish, GAsyncResult*, GError**>;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // Heap-held: should we stop waiting, a late completion could only run from
  // this context, which nobody iterates any more; the state is then leaked
  // rather than freed under it.
  auto* p = new Pending();
  p->cancellable = g_cancellable_new();
  start(p->cancellable, &on_ready, p);

  GSource* soft = g_timeout_source_new_seconds(kCallTimeoutSeconds);
  g_source_set_callback(soft, &on_timeout, p, nullptr);
  g_source_attach(soft, ctx);
  GSource* hard = g_timeout_source_new_seconds(kCallTimeoutSeconds + kCancelGraceSeconds);
  g_source_set_callback(hard, &on_give_up, p, nullptr);
  g_source_attach(hard, ctx);

  while (!p->result && !p->give_up) g_main_context_iteration(ctx, TRUE);

  g_source_destroy(soft);
  g_source_unref(soft);
  g_source_destroy(hard);
  g_source_unref(hard);
  g_main_context_pop_thread_default(ctx);

  if (!p->result) {
    // Abandoned: the context and the state stay alive, unreachable.
    return std::unexpected(
        Error(fmt::format("{}no answer within {} s", kNoAccessPrefix, kCallTimeoutSeconds)));
  }
  GError* error = nullptr;
  T value = finish(p->result, &error);
  bool timed_out = p->timed_out;
  g_object_unref(p->result);
  g_object_unref(p->cancellable);
  delete p;
  g_main_context_unref(ctx);
  if (error) {
    Error e = timed_out ? Error(fmt::format("{}no answer within {} s", kNoAccessPrefix, kCallTimeoutSeconds))
                        : to_error(error);
    g_error_free(error);
    if constexpr (std::is_pointer_v<T>) {
      if (value) secret_value_unref(value);
    }
    return std::unexpected(std::move(e));
  }
  return value;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<void> write(CredentialSpace space, std::string_view user, std::string_view secret) override {
    if (auto ok = check_attribute(user); !ok) return ok;
    std::lock_guard guard(lock_);
    Attributes attrs(space, user);
    std::string label = space == CredentialSpace::account ? fmt::format("{} account secret {}", kCredentialService, user)
                                                          : fmt::format("{} {}", kCredentialService, user);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    auto stored = run_bounded(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_storev_binary(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value, c,
                                        cb, data);
        },
        [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); });
    secret_value_unref(value);
    if (!stored) return std::unexpected(stored.error());
    return {};
  }

  Result<std::optional<std::string>> read(CredentialSpace space, std::string_view user) override {
    if (auto ok = check_attribute(user); !ok) return std::unexpected(ok.error());
    std::lock_guard guard(lock_);
    Attributes attrs(space, user);
    auto found = run_bounded(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_lookupv(schema(), attrs.table, c, cb, data);
        },
        [](GAsyncResult* r, GError** e) { return secret_password_lookup_binary_finish(r, e); });
    if (!found) return std::unexpected(found.error());
    SecretValue* value = *found;
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    if (!utf8::is_valid(text)) {
      wipe(text);
      return fail(std::string(kNotUtf8));
    }
    return std::optional<std::string>(std::move(text));
  }

  Result<bool> erase(CredentialSpace space, std::string_view user) override {
    if (auto ok = check_attribute(user); !ok) return std::unexpected(ok.error());
    std::lock_guard guard(lock_);
    Attributes attrs(space, user);
    auto removed = run_bounded(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_clearv(schema(), attrs.table, c, cb, data);
        },
        [](GAsyncResult* r, GError** e) { return secret_password_clear_finish(r, e); });
    if (!removed) return std::unexpected(removed.error());
    return *removed != FALSE;
  }

 private:
  // One call at a time: calls are rare and short, and this keeps a prompt
  // from being raised twice at once.
  std::mutex lock_;
};

std::mutex g_default_lock;
std::shared_ptr<CredentialStore> g_default;

std::size_t utf16_units(std::string_view valid_utf8) {
  std::size_t units = 0;
  for (unsigned char c : valid_utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences become surrogate pairs
  }
  return units;
}

Error too_long(std::string_view attribute, std::size_t limit) {
  return Error(fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit));
}

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

std::shared_ptr<CredentialStore> default_credential_store() {
  std::lock_guard guard(g_default_lock);
  if (g_default) return g_default;
  return secret_service_store();
}

void set_default_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard guard(g_default_lock);
  g_default = std::move(store);
}

// --- MemoryCredentialStore

Result<void> MemoryCredentialStore::write(CredentialSpace space, std::string_view user, std::string_view secret) {
  std::lock_guard guard(lock_);
  if (fail_with_) return fail(*fail_with_);
  entries_[{space, std::string(user)}] = std::string(secret);
  return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::read(CredentialSpace space, std::string_view user) {
  std::lock_guard guard(lock_);
  if (fail_with_) return fail(*fail_with_);
  auto it = entries_.find({space, std::string(user)});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<bool> MemoryCredentialStore::erase(CredentialSpace space, std::string_view user) {
  std::lock_guard guard(lock_);
  if (fail_with_) return fail(*fail_with_);
  return entries_.erase({space, std::string(user)}) > 0;
}

void MemoryCredentialStore::set_failure(std::optional<std::string> text) {
  std::lock_guard guard(lock_);
  fail_with_ = std::move(text);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::optional<std::string> MemoryCredentialStore::peek(CredentialSpace space, std::string_view user) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find({space, std::string(user)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// --- The front-end's entries

Result<void> check_credential_key(std::string_view key) {
  if (key.size() > kMaxCredentialKeyBytes) return std::unexpected(too_long("user", kMaxCredentialKeyBytes));
  // The target name "{key}.velto-desktop"; never reached given the key limit.
  if (key.size() + 1 + kCredentialService.size() > kMaxCredentialTargetBytes) {
    return std::unexpected(too_long("target", kMaxCredentialTargetBytes));
  }
  return {};
}

Result<void> credential_store_set(CredentialStore& store, std::string_view key, std::string_view value) {
  if (auto ok = check_credential_key(key); !ok) return ok;
  // Values are measured as the platform holds them: UTF-16 code units.
  if (!utf8::is_valid(value)) return fail("Attribute password is invalid: not valid UTF-8");
  if (utf16_units(value) > kMaxCredentialValueUtf16) {
    return std::unexpected(too_long("password encoded as UTF-16", kMaxCredentialValueUtf16 * 2));
  }
  return store.write(CredentialSpace::frontend, key, value);
}

Result<std::string> credential_store_get(CredentialStore& store, std::string_view key) {
  if (auto ok = check_credential_key(key); !ok) return std::unexpected(ok.error());
  auto value = store.read(CredentialSpace::frontend, key);
  if (!value) return std::unexpected(value.error());
  return value->value_or(std::string());
}

Result<void> credential_store_delete(CredentialStore& store, std::string_view key) {
  if (auto ok = check_credential_key(key); !ok) return ok;
  auto removed = store.erase(CredentialSpace::frontend, key);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace velto::platform
