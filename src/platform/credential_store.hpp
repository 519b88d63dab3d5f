// The operating system's credential store: secret texts kept outside our own
// files, under the service name "velto-desktop". On Linux it is the Secret
// Service (gnome-keyring, KWallet and the like) reached through libsecret.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace velto::platform {

// The service name every entry of this program lives under.
inline constexpr std::string_view kCredentialService = "velto-desktop";

// Limits of one entry as the front-end's credential commands see them.
inline constexpr std::size_t kMaxCredentialKeyBytes = 513;
inline constexpr std::size_t kMaxCredentialTargetBytes = 32767;
inline constexpr std::size_t kMaxCredentialValueUtf16 = 1280;

// Error texts of the store.
inline constexpr std::string_view kStoreFailurePrefix = "Platform secure storage failure: ";
inline constexpr std::string_view kNoAccessPrefix = "Couldn't access platform secure storage: ";
inline constexpr std::string_view kNotUtf8 = "Data is not UTF-8 encoded";

// Entries live in two separate spaces, so that no key the front-end chooses
// can read, replace or remove a secret of an account.
enum class CredentialSpace { frontend, account };

// Raw entry storage. Implementations are safe to call from several threads at
// once; each call blocks (run it on the blocking pool). Failures carry the
// store's texts above; no failure ever falls back to plain-text storage.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates or replaces the entry (space, user).
  virtual Result<void> write(CredentialSpace space, std::string_view user, std::string_view secret) = 0;
  // The stored secret; nothing when there is no entry.
  virtual Result<std::optional<std::string>> read(CredentialSpace space, std::string_view user) = 0;
  // True when an entry was removed, false when there was none.
  virtual Result<bool> erase(CredentialSpace space, std::string_view user) = 0;
};

// The Secret Service store of this session (one per process). Every call is
// bounded in time; an unreachable service fails with the no-access text.
std::shared_ptr<CredentialStore> secret_service_store();

// The store that the program uses: the Secret Service unless replaced.
std::shared_ptr<CredentialStore> default_credential_store();
// Replaces the default (tests); null restores the Secret Service.
void set_default_credential_store(std::shared_ptr<CredentialStore> store);

// An in-memory store for tests. fail_with, when set, makes every call fail
// with that text.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<void> write(CredentialSpace space, std::string_view user, std::string_view secret) override;
  Result<std::optional<std::string>> read(CredentialSpace space, std::string_view user) override;
  Result<bool> erase(CredentialSpace space, std::string_view user) override;

  void set_failure(std::optional<std::string> text);
  std::size_t size() const;
  std::optional<std::string> peek(CredentialSpace space, std::string_view user) const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> fail_with_;
  std::map<std::pair<CredentialSpace, std::string>, std::string> entries_;
};

// --- The front-end's entries: checked against the limits before the store is
// touched, with the store's texts on failure.

// "Attribute '{}' is longer than platform limit of {} chars" when the key
// (user) or the derived target name is too long.
Result<void> check_credential_key(std::string_view key);
// Stores `value` under `key`, replacing an earlier value; a value over 1,280
// UTF-16 code units is refused.
Result<void> credential_store_set(CredentialStore& store, std::string_view key, std::string_view value);
// The stored value; the empty text when there is no entry.
Result<std::string> credential_store_get(CredentialStore& store, std::string_view key);
// Removes the entry; a missing entry counts as removed.
Result<void> credential_store_delete(CredentialStore& store, std::string_view key);

}  // namespace velto::platform
