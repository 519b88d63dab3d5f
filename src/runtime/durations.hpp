// Every protocol time limit of the program in one value, so that tests can
// scale time down as a whole instead of patching constants one by one.
#pragma once

#include <chrono>

namespace velto::runtime {

using namespace std::chrono_literals;

// Members are grouped by the subsystem that waits. A limit that the design
// leaves open is still bounded here (no network wait without a time limit);
// those carry "chosen bound" in their comment.
struct Durations {
  // --- IMAP session pool and operation runner ---
  std::chrono::milliseconds imap_op{60s};                // one attempt of a pooled mail operation, counted once the session is in hand
  std::chrono::milliseconds imap_connect{30s};           // opening a pooled session: TCP, TLS handshake and LOGIN
  std::chrono::milliseconds imap_idle_reuse_check{90s};  // a pooled session idle this long is checked with NOOP before reuse
  std::chrono::milliseconds imap_noop{5s};               // one NOOP health check (reuse check and keep-alive sweep)
  std::chrono::milliseconds imap_keepalive_sweep{30s};   // period of the pool's keep-alive sweep over idle sessions
  std::chrono::milliseconds sent_copy{60s};              // chosen bound: the IMAP steps that copy a sent message to the Sent folder
  std::chrono::milliseconds save_draft{60s};             // chosen bound: the IMAP steps of saving a draft
  std::chrono::milliseconds index_step{60s};             // chosen bound: one IMAP exchange while indexing (LIST, SELECT, SEARCH, a FETCH)

  // --- IDLE watcher ---
  std::chrono::milliseconds idle_cycle{540s};              // the wait for server data inside one IDLE cycle
  std::chrono::milliseconds idle_step{30s};                // each of IDLE start, DONE and the EXAMINE that follows
  std::chrono::milliseconds idle_reconnect_initial{5s};    // first wait before reconnecting a failed watcher
  std::chrono::milliseconds idle_reconnect_max{30s};       // the doubling reconnect wait stops growing here
  std::chrono::milliseconds idle_connect{30s};             // chosen bound: the watcher's own connect, LOGIN and first SELECT

  // --- one-off IMAP work outside the account pool ---
  std::chrono::milliseconds imap_probe{7s};                // the IMAPS probe: connect, TLS and LOGIN
  std::chrono::milliseconds ephemeral_append{60s};         // the one-off APPEND, counted once its session is in hand
  std::chrono::milliseconds attachments_batch_connect{30s};  // chosen bound: the attachments batch's own connect and LOGIN
  std::chrono::milliseconds attachments_batch_op{60s};       // chosen bound: the attachments batch's FETCH exchange

  // --- SMTP ---
  std::chrono::milliseconds smtp_step{60s};       // each network step: connect, each command and its reply
  std::chrono::milliseconds smtp_pool_idle{60s};  // a pooled SMTP connection idle this long is closed

  // --- HTTP: the shared proxy client and the per-call clients ---
  std::chrono::milliseconds http_connect{10s};            // TCP and TLS set-up of one HTTP connection
  std::chrono::milliseconds http_pool_idle{90s};          // a pooled idle keep-alive connection is closed after this
  std::chrono::milliseconds http_tcp_keepalive{60s};      // first TCP keep-alive probe after this long without traffic
  std::chrono::milliseconds proxy_request{60s};           // one proxied fetch (also the status-only fetch), connect to last body byte
  std::chrono::milliseconds proxy_base64_request{120s};   // one proxied fetch answered in Base64
  std::chrono::milliseconds groupware_login{30s};         // the web-session login POST, until the response head
  std::chrono::milliseconds raw_message_request{30s};     // the raw message fetch, until the body has been read
  std::chrono::milliseconds dav_request{120s};            // chosen bound: one CalDAV/CardDAV/calendar API request, start to last byte

  // --- downloads ---
  std::chrono::milliseconds download_connect{10s};        // TCP and TLS set-up of a download
  std::chrono::milliseconds download_to_disk{300s};       // a download saved to disk, connect to last body byte
  std::chrono::milliseconds download_in_memory{120s};     // a download answered in Base64 or opened, connect to last body byte

  // --- OAuth ---
  std::chrono::milliseconds oauth_signin{300s};           // the wait for the browser's redirect to the loopback listener
  std::chrono::milliseconds oauth_callback_read{30s};     // chosen bound: reading one request on the loopback listener (and writing its answer)
  std::chrono::milliseconds oauth_token_request{60s};     // chosen bound: one token endpoint request (code exchange, refresh)
  std::chrono::milliseconds oauth_refresh_margin{60s};    // a token expiring within this is refreshed before use

  // --- local storage ---
  std::chrono::milliseconds sqlite_busy{5000ms};          // how long a statement waits for another connection's lock

  // --- attachment text ---
  std::chrono::milliseconds attachment_text_extract{30s};  // one document's extraction, checked between container reads and PDF pages

  // Every member multiplied by `factor` (tests scale time down with a small
  // factor). A product below one millisecond becomes one millisecond so that
  // no limit collapses to "already expired".
  [[nodiscard]] Durations scaled(double factor) const;
};

// The process-wide limits. The reference stays valid for the life of the
// process, also after set_durations(); reading is thread-safe.
const Durations& durations();

// Replaces the process-wide limits (tests, start-up). Later calls of
// durations() see the new value; references handed out earlier keep the old.
void set_durations(const Durations& value);

}  // namespace velto::runtime
