// Start-up steps shared by the program and the headless driver.
#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>

#include <fmt/core.h>

#include "app/account_registry.hpp"
#include "app/account_store.hpp"
#include "app/app_log.hpp"

namespace velto::app {

// Prepares the accounts, the shared state and the configuration. Stored records become registered
// clients in a map, which start_shared_state then hands over to the shared state. The
// configuration is built on a thread of its own that is joined at once, so the caller sees a plain
// blocking call. An account store that cannot be opened just leaves the map empty, whereas a
// failed configuration ends the process.
AccountMap restore_accounts() {
  AccountMap map;
  auto conn = open_accounts_db();
  if (!conn) return map;
  auto records = load_account_configs(*conn);
  if (records.empty()) return map;
  write_app_log("BRIDGE", fmt::format("Loaded {} saved accounts", records.size()));
  for (auto& record : records) {
    write_app_log("BRIDGE", fmt::format("  Restoring: {} ({})", record.name, record.email));
    // The record is moved away here, so the log line has to read its name and email first.
    register_account_clients(map, std::move(record));
  }
  return map;
}

BridgeState start_shared_state() {
  write_app_log("SYSTEM", "velto-all Desktop starting");
  // The map is filled while no other thread exists; from here on it is only
  // reached through the lock that make_bridge_state puts around it.
  return make_bridge_state(restore_accounts());
}

namespace {

// Lives on the starting thread's stack; the new thread fills either result or failure, and the
// starter reads them only after the join.
struct ConfigJob {
  const platform::AssetTable* assets = nullptr;
  std::optional<config::ApplicationConfig> result;
  std::string failure;
};

// Catches everything, because an exception leaving a thread's start function would terminate the
// process without the message.
void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    auto built = config::build_application_config(job->assets);
    if (built)
      job->result = std::move(*built);
    else
      job->failure = built.error().message;
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

}  // namespace

config::ApplicationConfig build_config_on_start_thread(const platform::AssetTable* assets) {
  ConfigJob job;
  job.assets = assets;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  // The && keeps the thread from being created when the stack size is refused.
  const bool started = pthread_attr_setstacksize(&attr, kConfigThreadStack) == 0 &&
                       pthread_create(&thread, &attr, &build_config_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "generated-ctx");
  // Besides waiting, the join makes the thread's writes to job visible here and keeps job alive
  // until they are done.
  pthread_join(thread, nullptr);
  if (!job.result) fatal(fmt::format("creating the generated application context failed: {}", job.failure));
  return std::move(*job.result);
}

}  // namespace velto::app
