// Account indexing: every mailbox of an account brought into its cache on one
// pooled session, fetching what arrived since the last indexing. Runs in the
// background (at start-up and for a newly added account); nothing waits for it
// but its own task.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "mail/account_tasks.hpp"

namespace velto::mail {

class ImapAdapter;

// Takes one session of the account's pool (acquire_session: its texts, such as
// "simulated offline (test harness)", come back unchanged) and holds that one
// permit throughout. LIST "" * ("LIST: {}" when the command is refused, "LIST
// collect: {}" when its answer breaks off); then for each name, as sent:
// SELECT; the cached UIDVALIDITY and highest UID; a changed UIDVALIDITY
// forgets the mailbox; UID FETCH {base+1}:* (or 1:*) of the summary items,
// the summaries stored in batches as they arrive; the new summaries' flags
// from one UID FETCH FLAGS of their UIDs written as ranges; UID SEARCH ALL;
// then the flags, the state row and the prune stored. A mailbox the server
// refuses (NO or BAD) is skipped. Gives the number of summaries stored over
// all mailboxes.
//
// Mends: a step that leaves the session broken (connection lost, unreadable
// answer) ends the indexing with "{step} {mailbox}: {error}" instead of
// skipping every later mailbox in silence; the server staying silent for
// index_step during any exchange (a large answer that keeps arriving is not
// silence) ends it with "{step} {mailbox}: timed out" ("LIST: timed out").
// Cache writes go through `scope` (closed when the account is removed); the
// scope stopping ends the indexing with "indexing stopped". Summaries stored
// before an indexing ends early stay without a state row, so the next
// indexing fetches them again.
asio::awaitable<Result<std::uint64_t>> index_mailbox(const ImapAdapter& adapter, TaskScope scope = {});

// After a background indexing that stored many summaries (`stored`, as
// index_mailbox gave it): the responses and summaries were built and freed on
// several threads, whose allocator arenas would otherwise keep that space for
// the rest of the run; it goes back to the system (on the blocking pool, a
// few milliseconds). Nothing for a small indexing.
asio::awaitable<void> release_memory_after_indexing(std::uint64_t stored);

}  // namespace velto::mail
