// The account cache's opener and statements. Each operation opens its own
// connection, runs its statements and closes it; errors are dropped on purpose
// (the cache only ever speeds things up or stands in while offline).
#include "mail/account_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "mail/cache_dir.hpp"
#include "mail/cache_file.hpp"
#include "mail/decimal_text.hpp"
#include "records/address_json.hpp"
#include "records/message_json.hpp"
#include "runtime/durations.hpp"

namespace velto::mail {
namespace {

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "  mailbox TEXT NOT NULL,\n"
    "  uid INTEGER NOT NULL,\n"
    "  subject TEXT,\n"
    "  from_name TEXT,\n"
    "  from_email TEXT,\n"
    "  to_json TEXT,\n"
    "  cc_json TEXT,\n"
    "  date TEXT,\n"
    "  flags TEXT,\n"
    "  size INTEGER,\n"
    "  has_attachments INTEGER,\n"
    "  preview TEXT,\n"
    "  PRIMARY KEY (mailbox, uid)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS mailbox_state (\n"
    "  mailbox TEXT PRIMARY KEY,\n"
    "  uid_validity INTEGER,\n"
    "  highest_uid INTEGER,\n"
    "  highest_modseq INTEGER,\n"
    "  last_sync TEXT,\n"
    "  uidnext INTEGER DEFAULT 0,\n"
    "  msg_count INTEGER DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS bodies (\n"
    "  mailbox TEXT NOT NULL,\n"
    "  uid INTEGER NOT NULL,\n"
    "  text_body TEXT,\n"
    "  html_body TEXT,\n"
    "  attachments_json TEXT,\n"
    "  headers_json TEXT,\n"
    "  PRIMARY KEY (mailbox, uid)\n"
    ");";

constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// --- column readers: "cannot be read" is NULL, another storage class, out of
// range, or invalid UTF-8 ---

std::optional<std::string> read_text(const db::Statement& s, int col) {
  if (s.column_type(col) != SQLITE_TEXT) return std::nullopt;
  std::string text = s.column_text(col);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::int64_t> read_int(const db::Statement& s, int col) {
  if (s.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return s.column_int64(col);
}

std::optional<std::uint32_t> read_u32(const db::Statement& s, int col) {
  auto v = read_int(s, col);
  if (!v || *v < 0 || *v > kMaxU32) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::vector<records::Address> read_address_json(const db::Statement& s, int col) {
  std::string text = read_text(s, col).value_or("[]");
  auto parsed = records::parse_address_list_json(text);
  if (!parsed) return {};
  return std::move(*parsed);
}

std::vector<std::string> split_flags(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += sep;
    out += pieces[i];
  }
  return out;
}

// Columns from `first` on: uid, subject, from_name, from_email, to_json,
// cc_json, date, flags, size, has_attachments, preview.
std::optional<records::MessageSummary> read_summary_columns(const db::Statement& s, int first) {
  auto uid = read_u32(s, first);
  if (!uid) return std::nullopt;
  records::MessageSummary m;
  m.uid = std::to_string(*uid);
  m.subject = read_text(s, first + 1).value_or("");
  m.from.push_back({read_text(s, first + 2).value_or(""), read_text(s, first + 3).value_or("")});
  m.to = read_address_json(s, first + 4);
  m.cc = read_address_json(s, first + 5);
  m.date = read_text(s, first + 6).value_or("");
  if (auto flags = read_text(s, first + 7)) m.flags = split_flags(*flags);
  auto size = read_int(s, first + 8);
  m.size = size && *size >= 0 ? static_cast<std::uint64_t>(*size) : 0;
  auto att = read_int(s, first + 9);
  m.has_attachments = att && *att != 0;
  m.preview = read_text(s, first + 10).value_or("");
  return m;
}

std::optional<records::MessageSummary> read_cached_summary_row(const db::Statement& s, std::string_view mailbox) {
  auto m = read_summary_columns(s, 0);
  if (m) m->mailbox = std::string(mailbox);
  return m;
}

std::optional<records::MessageSummary> read_search_summary_row(const db::Statement& s) {
  auto m = read_summary_columns(s, 1);
  if (m) m->mailbox = read_text(s, 0).value_or("");
  return m;
}

// --- statement helpers, each on an open connection ---

// Stores the summaries in one transaction. With `committed`, the UID and
// flags text of every row written are added to it once the commit went through.
void cache_store_summaries(db::Connection& conn, std::string_view mailbox,
                           const std::vector<records::MessageSummary>& summaries,
                           std::vector<std::pair<std::uint32_t, std::string>>* committed = nullptr) {
  std::vector<std::pair<std::uint32_t, std::string>> written;
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::deferred);
  if (!tx) return;
  auto stmt = conn.cached(
      "INSERT OR REPLACE INTO messages (mailbox, uid, subject, from_name, from_email, to_json, cc_json, date, flags, "
      "size, has_attachments, preview)\n"
      "        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!stmt) return;  // the transaction rolls back
  for (const auto& m : summaries) {
    db::Statement& s = **stmt;
    s.reset();
    const records::Address* first = m.from.empty() ? nullptr : &m.from.front();
    const std::uint32_t uid = stored_uid_from_text(m.uid);
    std::string flags = join(m.flags, ",");
    s.bind(1, mailbox)
        .bind(2, static_cast<std::int64_t>(uid))
        .bind(3, m.subject)
        .bind(4, first ? std::string_view(first->name) : std::string_view())
        .bind(5, first ? std::string_view(first->email) : std::string_view())
        .bind(6, records::address_list_to_json_text(m.to))
        .bind(7, records::address_list_to_json_text(m.cc))
        .bind(8, m.date)
        .bind(9, flags)
        .bind(10, static_cast<std::int64_t>(std::min<std::uint64_t>(m.size, std::numeric_limits<std::int64_t>::max())))
        .bind(11, m.has_attachments ? 1 : 0)
        .bind(12, m.preview);
    // A failing row is skipped.
    if (s.run() && committed) written.emplace_back(uid, std::move(flags));
  }
  if (!tx->commit()) {
    tx->rollback();
    return;
  }
  if (committed) committed->insert(committed->end(), std::make_move_iterator(written.begin()),
                                   std::make_move_iterator(written.end()));
}

std::vector<records::MessageSummary> cache_list_summaries(db::Connection& conn, std::string_view mailbox,
                                                          std::uint32_t limit) {
  std::vector<records::MessageSummary> out;
  auto stmt = conn.prepare(
      "SELECT uid, subject, from_name, from_email, to_json, cc_json, date, flags, size, has_attachments, preview\n"
      "        FROM messages WHERE mailbox = ?1 ORDER BY uid DESC LIMIT ?2");
  if (!stmt) return out;
  stmt->bind(1, mailbox).bind(2, static_cast<std::int64_t>(limit));
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto m = read_cached_summary_row(*stmt, mailbox)) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<MailboxSyncState> cache_read_mailbox_state(db::Connection& conn, std::string_view mailbox) {
  auto stmt = conn.prepare(
      "SELECT uid_validity, highest_uid, highest_modseq, uidnext, msg_count FROM mailbox_state WHERE mailbox = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, mailbox);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto validity = read_u32(*stmt, 0);
  auto highest = read_u32(*stmt, 1);
  if (!validity || !highest) return std::nullopt;
  MailboxSyncState st;
  st.uid_validity = *validity;
  st.highest_uid = *highest;
  auto modseq = read_int(*stmt, 2);
  st.highest_modseq = modseq && *modseq >= 0 ? static_cast<std::uint64_t>(*modseq) : 0;
  st.uidnext = read_u32(*stmt, 3).value_or(0);
  st.msg_count = read_u32(*stmt, 4).value_or(0);
  return st;
}

void cache_write_mailbox_state(db::Connection& conn, std::string_view mailbox, const MailboxSyncState& st) {
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO mailbox_state (mailbox, uid_validity, highest_uid, highest_modseq, last_sync, uidnext, "
      "msg_count)\n"
      "        VALUES (?1, ?2, ?3, ?4, datetime('now'), ?5, ?6)");
  if (!stmt) return;
  stmt->bind(1, mailbox)
      .bind(2, static_cast<std::int64_t>(st.uid_validity))
      .bind(3, static_cast<std::int64_t>(st.highest_uid))
      .bind(4, static_cast<std::int64_t>(std::min<std::uint64_t>(st.highest_modseq, std::numeric_limits<std::int64_t>::max())))
      .bind(5, static_cast<std::int64_t>(st.uidnext))
      .bind(6, static_cast<std::int64_t>(st.msg_count));
  (void)stmt->run();
}

void run_with_mailbox_uid(db::Connection& conn, const std::string& sql, std::string_view mailbox, std::uint32_t uid) {
  auto stmt = conn.cached(sql);
  if (!stmt) return;
  (*stmt)->bind(1, mailbox).bind(2, static_cast<std::int64_t>(uid));
  (void)(*stmt)->run();
}

void cache_delete_uids(db::Connection& conn, std::string_view mailbox, const std::vector<std::uint32_t>& uids) {
  static const std::string kDeleteMessage = "DELETE FROM messages WHERE mailbox = ?1 AND uid = ?2";
  static const std::string kDeleteBody = "DELETE FROM bodies WHERE mailbox = ?1 AND uid = ?2";
  for (std::uint32_t uid : uids) {
    run_with_mailbox_uid(conn, kDeleteMessage, mailbox, uid);
    run_with_mailbox_uid(conn, kDeleteBody, mailbox, uid);
  }
}

// With `known`, the mailbox's cached UIDs are taken from it instead of being read.
void cache_prune_vanished(db::Connection& conn, std::string_view mailbox, const std::vector<std::uint32_t>& server,
                          const std::vector<std::uint32_t>* known = nullptr) {
  std::vector<std::uint32_t> read;
  if (!known) {
    if (auto stmt = conn.prepare("SELECT uid FROM messages WHERE mailbox = ?1 ORDER BY uid")) {
      stmt->bind(1, mailbox);
      for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (auto uid = read_u32(*stmt, 0)) read.push_back(*uid);
      }
    }
    known = &read;
  }
  // The cached UIDs come in rising order, so the look-ups walk along the server's list.
  const UidSet on_server{std::vector<std::uint32_t>(server)};
  UidSet::Walker present(on_server);
  std::vector<std::uint32_t> gone;
  for (std::uint32_t uid : *known) {
    if (!present.contains(uid)) gone.push_back(uid);
  }
  if (gone.empty()) return;
  // One commit for the whole step: thousands of messages can vanish at once.
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::deferred);
  cache_delete_uids(conn, mailbox, gone);
  if (tx && !tx->commit()) tx->rollback();
}

void run_with_text(db::Connection& conn, std::string_view sql, std::string_view value) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return;
  stmt->bind(1, value);
  (void)stmt->run();
}

void cache_purge_mailbox(db::Connection& conn, std::string_view mailbox) {
  run_with_text(conn, "DELETE FROM messages WHERE mailbox = ?1", mailbox);
  run_with_text(conn, "DELETE FROM bodies WHERE mailbox = ?1", mailbox);
  run_with_text(conn, "DELETE FROM mailbox_state WHERE mailbox = ?1", mailbox);
}

// The text as a LIKE pattern that matches it literally under ESCAPE '\':
// "%", "_" and the escape character itself are escaped. Left as it is, a
// backslash would escape the character after it, so that "C:\temp" found
// "C:temp" and never itself.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void cache_purge_mailbox_prefix(db::Connection& conn, std::string_view prefix) {
  std::string pattern = escape_like(prefix) + "%";
  run_with_text(conn, "DELETE FROM messages WHERE mailbox LIKE ?1 ESCAPE '\\'", pattern);
  run_with_text(conn, "DELETE FROM bodies WHERE mailbox LIKE ?1 ESCAPE '\\'", pattern);
  run_with_text(conn, "DELETE FROM mailbox_state WHERE mailbox LIKE ?1 ESCAPE '\\'", pattern);
}

std::optional<std::uint32_t> uid_text_as_u32(std::string_view text) { return decimal_u32(text); }

std::uint64_t uid_text_as_u64(std::string_view text) { return decimal_u64(text).value_or(0); }

std::uint32_t highest_uid_of(const std::vector<records::MessageSummary>& summaries, std::uint32_t fallback) {
  std::optional<std::uint32_t> best;
  for (const auto& m : summaries) {
    if (auto uid = uid_text_as_u32(m.uid)) best = std::max(best.value_or(0), *uid);
  }
  return best.value_or(fallback);
}

std::string sorted_join(std::vector<std::string> pieces) {
  std::sort(pieces.begin(), pieces.end());
  return join(pieces, ",");
}

// Whether a row's flags text already says what the three searches say: the
// pieces naming Seen, Flagged or Answered (in any spelling) are exactly the
// canonical words the sets call for, once each. That is the case precisely
// when rewriting the row would give back its own pieces, so most rows of a
// large mailbox are passed over without building a text.
bool flags_agree(std::string_view flags, bool seen, bool flagged, bool answered) {
  int canonical[3] = {0, 0, 0};
  static constexpr std::string_view kWords[3] = {"Seen", "Flagged", "Answered"};
  std::size_t start = 0;
  while (start <= flags.size()) {
    std::size_t comma = flags.find(',', start);
    if (comma == std::string_view::npos) comma = flags.size();
    std::string_view piece = flags.substr(start, comma - start);
    start = comma + 1;
    std::string_view bare = piece;
    while (!bare.empty() && bare.front() == '\\') bare.remove_prefix(1);
    for (int k = 0; k < 3; ++k) {
      if (!ascii_iequals(bare, kWords[k])) continue;
      if (piece != kWords[k]) return false;  // another spelling is always rewritten
      ++canonical[k];
    }
  }
  return canonical[0] == (seen ? 1 : 0) && canonical[1] == (flagged ? 1 : 0) && canonical[2] == (answered ? 1 : 0);
}

// The three sets, asked about a mailbox's rows in rising UID order.
struct FlagLookup {
  explicit FlagLookup(const FlagSets& s) : unseen(s.unseen), flagged(s.flagged), answered(s.answered) {}
  UidSet::Walker unseen;
  UidSet::Walker flagged;
  UidSet::Walker answered;
};

// The flags text a row must be given so that the three flags read as the
// server's sets say, or nothing when it already does.
std::optional<std::string> reconciled_flags(std::uint32_t uid, std::string_view old_flags, FlagLookup& sets) {
  const bool seen = !sets.unseen.contains(uid);
  const bool flagged = sets.flagged.contains(uid);
  const bool answered = sets.answered.contains(uid);
  if (flags_agree(old_flags, seen, flagged, answered)) return std::nullopt;
  std::vector<std::string> next = kept_flag_pieces(old_flags);
  if (seen) next.emplace_back("Seen");
  if (flagged) next.emplace_back("Flagged");
  if (answered) next.emplace_back("Answered");
  return sorted_join(std::move(next));
}

// Whether every change was written: a row that failed is skipped, and the
// caller then knows that not every row agrees with the sets.
bool write_flag_changes(db::Connection& conn, std::string_view mailbox,
                        const std::vector<std::pair<std::uint32_t, std::string>>& changes) {
  if (changes.empty()) return true;
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::deferred);
  if (!tx) return false;
  bool all = true;
  for (const auto& [uid, next_text] : changes) {
    auto stmt = conn.cached("UPDATE messages SET flags = ?1 WHERE mailbox = ?2 AND uid = ?3");
    if (!stmt) {
      all = false;
      continue;
    }
    (*stmt)->reset();
    (*stmt)->bind(1, next_text).bind(2, mailbox).bind(3, static_cast<std::int64_t>(uid));
    if (!(*stmt)->run()) all = false;
  }
  if (tx->commit()) return all;
  tx->rollback();
  return false;
}

// Whether every row of the mailbox was read and now agrees with the sets.
bool reconcile_flags(db::Connection& conn, std::string_view mailbox, const FlagSets& flag_sets) {
  std::vector<std::pair<std::uint32_t, std::string>> changes;
  FlagLookup sets(flag_sets);
  // In the key's order, which costs nothing and lets the lookups walk along.
  bool read_all = true;
  {  // the read ends before the writes begin
    auto stmt = conn.prepare("SELECT uid, flags FROM messages WHERE mailbox = ?1 ORDER BY uid");
    if (!stmt) return false;
    stmt->bind(1, mailbox);
    sqlite3_stmt* raw = stmt->raw();
    for (;;) {
      auto row = stmt->step();
      if (!row) read_all = false;
      if (!row || !*row) break;
      auto uid = read_u32(*stmt, 0);
      if (!uid) continue;
      // Read in place: a text that cannot be read counts as no flags.
      std::string_view old_flags;
      if (sqlite3_column_type(raw, 1) == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        if (p) old_flags = std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
        if (!utf8::is_valid(old_flags)) old_flags = {};
      }
      if (auto next = reconciled_flags(*uid, old_flags, sets)) changes.emplace_back(*uid, std::move(*next));
    }
  }
  return write_flag_changes(conn, mailbox, changes) && read_all;
}

// SQL function message_time(date): the date text's seconds since the epoch,
// NULL when it cannot be read. Registered on the search's connection only.
void message_time_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int bytes = sqlite3_value_bytes(argv[0]);
  auto t = message_time_from_date(std::string_view(text ? text : "", text ? static_cast<std::size_t>(bytes) : 0));
  if (t) {
    sqlite3_result_int64(ctx, *t);
  } else {
    sqlite3_result_null(ctx);
  }
}

// --- RFC 5322 section 3.3 dates, with the obsolete forms of section 4.3 ---

struct DateScanner {
  std::string_view s;
  std::size_t i = 0;

  void skip_space_and_comments() {
    for (;;) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
      if (i < s.size() && s[i] == '(') {
        int depth = 0;
        while (i < s.size()) {
          if (s[i] == '(') ++depth;
          if (s[i] == ')' && --depth == 0) {
            ++i;
            break;
          }
          ++i;
        }
        continue;
      }
      return;
    }
  }
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i - start < min_digits) return std::nullopt;
    return v;
  }
  std::string_view word() {
    std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    return s.substr(start, i - start);
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<db::Connection> open_account_cache_file(std::string_view account_id, bool create) {
  // The id becomes a file name in a folder shared with the account store.
  if (!is_cache_account_id(account_id)) return std::nullopt;
  std::filesystem::path dir = resolve_imap_cache_dir();
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
  }
  auto busy_ms = static_cast<int>(runtime::durations().sqlite_busy.count());
  auto conn = db::Connection::open(dir / (std::string(account_id) + ".db"),
                                   db::OpenOptions{.create = create, .read_only = false, .busy_timeout_ms = busy_ms});
  if (!conn) return std::nullopt;
  // A cache: in WAL mode NORMAL keeps the file consistent through any crash
  // and only a power loss can take the last commits, while a commit no longer
  // waits for the disk. A listing of a large mailbox makes several commits.
  (void)conn->exec("PRAGMA synchronous=NORMAL;");
  (void)conn->exec("PRAGMA journal_mode=WAL;");
  return std::move(*conn);
}

std::optional<db::Connection> open_mail_cache(std::string_view account_id) {
  auto conn = open_account_cache_file(account_id);
  if (!conn) return std::nullopt;
  (void)conn->exec(kCreateTables);
  (void)conn->exec("ALTER TABLE mailbox_state ADD COLUMN uidnext INTEGER DEFAULT 0");
  (void)conn->exec("ALTER TABLE mailbox_state ADD COLUMN msg_count INTEGER DEFAULT 0");
  return std::move(*conn);
}

std::uint32_t stored_uid_from_text(std::string_view text) { return uid_text_as_u32(text).value_or(0); }

std::vector<std::string> kept_flag_pieces(std::string_view flags) {
  std::vector<std::string> out;
  for (auto& piece : split_flags(std::string(flags))) {
    if (piece.empty()) continue;
    std::string_view bare = piece;
    while (!bare.empty() && bare.front() == '\\') bare.remove_prefix(1);
    std::string low = ascii_lower(bare);
    if (low == "seen" || low == "flagged" || low == "answered") continue;
    out.push_back(std::move(piece));
  }
  return out;
}

bool uid_text_sorts_before(std::string_view a, std::string_view b) { return uid_text_as_u64(a) > uid_text_as_u64(b); }

std::optional<std::int64_t> message_time_from_date(std::string_view date) {
  static const std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  DateScanner sc{date};
  sc.skip_space_and_comments();
  // Optional day of week and comma.
  std::size_t mark = sc.i;
  if (!sc.word().empty()) {
    sc.skip_space_and_comments();
    if (!sc.eat(',')) sc.i = mark;
  }
  sc.skip_space_and_comments();
  auto day = sc.number(1, 2);
  if (!day) return std::nullopt;
  sc.skip_space_and_comments();
  std::string month_name = ascii_lower(sc.word());
  auto month_it = std::find(months.begin(), months.end(), month_name);
  if (month_it == months.end()) return std::nullopt;
  unsigned month = static_cast<unsigned>(month_it - months.begin()) + 1;
  sc.skip_space_and_comments();
  std::size_t year_start = sc.i;
  auto year = sc.number(2, 4);
  if (!year) return std::nullopt;
  if (sc.i - year_start == 2) *year += *year < 50 ? 2000 : 1900;
  if (sc.i - year_start == 3) *year += 1900;
  sc.skip_space_and_comments();
  auto hour = sc.number(1, 2);
  if (!hour || !sc.eat(':')) return std::nullopt;
  auto minute = sc.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (sc.eat(':')) {
    auto s = sc.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  sc.skip_space_and_comments();
  int offset_minutes = 0;
  if (sc.i < date.size() && (date[sc.i] == '+' || date[sc.i] == '-')) {
    int sign = date[sc.i] == '-' ? -1 : 1;
    ++sc.i;
    auto zone = sc.number(4, 4);
    if (!zone) return std::nullopt;
    offset_minutes = sign * ((*zone / 100) * 60 + *zone % 100);
  } else {
    static const std::array<std::pair<std::string_view, int>, 11> zones = {{{"ut", 0}, {"gmt", 0}, {"z", 0},
                                                                           {"est", -5}, {"edt", -4}, {"cst", -6},
                                                                           {"cdt", -5}, {"mst", -7}, {"mdt", -6},
                                                                           {"pst", -8}, {"pdt", -7}}};
    std::string zone = ascii_lower(sc.word());
    for (const auto& [name, hours] : zones) {
      if (zone == name) offset_minutes = hours * 60;
    }
  }
  std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
  return days * 86400 + *hour * 3600 + *minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
}

ListingCacheWriter::ListingCacheWriter(std::string_view account_id, std::string_view mailbox, bool forget_first,
                                       std::uint32_t limit)
    : conn_(lease_mail_cache(account_id)),
      account_id_(account_id),
      mailbox_(mailbox),
      limit_(limit),
      forget_first_(forget_first) {}

ListingCacheWriter::~ListingCacheWriter() {
  if (!conn_ || !checkpoint_deferred_) return;
  (void)(**conn_).exec("PRAGMA wal_autocheckpoint=1000;");
  // The connection goes back first, with its mark: the next listing, often
  // at once, takes it while the log below is still being written out.
  conn_.reset();
  // After the page was handed over: the log written by the batches goes into
  // the file now, without blocking readers or writers, so that no later
  // commit of a listing finds that work waiting for it. A checkpoint changes
  // no row, so no connection's view of the file moves. Its own connection is
  // not kept, and a file removed meanwhile is not made again. It syncs as the
  // kept ones do (NORMAL): with full syncs the next listing's commits queue
  // behind this write-out.
  if (auto other = open_account_cache_file(account_id_, false)) {
    (void)sqlite3_wal_checkpoint_v2(other->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

void ListingCacheWriter::store(const std::vector<records::MessageSummary>& summaries) {
  stored_ += summaries.size();
  for (const auto& m : summaries) {
    if (auto uid = uid_text_as_u32(m.uid)) highest_ = std::max(highest_.value_or(0), *uid);
  }
  if (!conn_) {
    // No cache to read the reply back from: keep the newest `limit` instead.
    newest_.insert(newest_.end(), summaries.begin(), summaries.end());
    std::stable_sort(newest_.begin(), newest_.end(),
                     [](const auto& a, const auto& b) { return uid_text_sorts_before(a.uid, b.uid); });
    if (newest_.size() > limit_) newest_.resize(limit_);
    return;
  }
  if (forget_first_) {
    forget_first_ = false;
    cache_purge_mailbox(**conn_, mailbox_);
  }
  if (summaries.empty()) return;
  if (!data_version_) data_version_ = (**conn_).query_int64("PRAGMA data_version;").value_or(std::nullopt);
  if (!checkpoint_deferred_) {
    // A first listing stores a whole mailbox in batches. Checkpoints that
    // SQLite would run inside those commits (each waiting for the disk) are
    // left to the end of the writer's work instead.
    checkpoint_deferred_ = (**conn_).exec("PRAGMA wal_autocheckpoint=0;").has_value();
  }
  cache_store_summaries(**conn_, mailbox_, summaries, &written_);
}

std::optional<std::vector<std::pair<std::uint32_t, std::string>>> ListingCacheWriter::known_rows() {
  if (!data_version_) return std::nullopt;
  // Another connection's commit since the first store may have changed rows.
  auto version = (**conn_).query_int64("PRAGMA data_version;");
  if (!version || *version != data_version_) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  const bool rising = std::adjacent_find(written_.begin(), written_.end(), [](const auto& a, const auto& b) {
                        return a.first >= b.first;
                      }) == written_.end();
  if (rising) {
    // The usual order of a FETCH: every UID once, ascending, as the rows are.
    rows = std::move(written_);
  } else {
    std::unordered_map<std::uint32_t, std::string> latest;  // a UID stored twice reads as its last store
    latest.reserve(written_.size());
    for (auto& [uid, flags] : written_) latest[uid] = std::move(flags);
    rows.assign(std::make_move_iterator(latest.begin()), std::make_move_iterator(latest.end()));
    std::sort(rows.begin(), rows.end());
  }
  written_.clear();
  auto count = (**conn_).prepare("SELECT count(*) FROM messages WHERE mailbox = ?1");
  if (!count) return std::nullopt;
  count->bind(1, mailbox_);
  auto row = count->step();
  if (!row || !*row || count->column_int64(0) != static_cast<std::int64_t>(rows.size())) return std::nullopt;
  return rows;
}

std::vector<records::MessageSummary> ListingCacheWriter::finish(const std::optional<std::vector<std::uint32_t>>& all_uids,
                                                                const std::optional<FlagSets>& flag_sets,
                                                                std::uint32_t fallback_highest_uid,
                                                                std::uint32_t base_count, std::uint32_t uid_validity,
                                                                std::uint32_t uidnext) {
  if (!conn_) return std::move(newest_);
  if (forget_first_) {
    forget_first_ = false;
    cache_purge_mailbox(**conn_, mailbox_);
  }
  // When every row of the mailbox is one this writer stored and nothing else
  // wrote to the file since, the rows are known without reading them back:
  // the usual case of a first listing, where that read is most of the work.
  std::optional<std::vector<std::pair<std::uint32_t, std::string>>> known;
  if (flag_sets || all_uids) known = known_rows();
  bool rows_agree = false;  // every row of the mailbox agrees with flag_sets
  // How the file looked before the reconciliation read anything: a commit by
  // another connection from here on may have changed a row after it was read.
  std::optional<std::pair<std::int64_t, std::int64_t>> before;
  if (flag_sets) {
    before = file_view();
    if (still_reconciled(*flag_sets, before)) {
      rows_agree = true;  // the usual listing with no flag changed anywhere
    } else if (known) {
      std::vector<std::pair<std::uint32_t, std::string>> changes;
      FlagLookup sets(*flag_sets);
      for (const auto& [uid, flags] : *known) {
        // Read as the rows would be: a text that is not UTF-8 counts as no flags.
        const std::string_view old_flags = utf8::is_valid(flags) ? std::string_view(flags) : std::string_view();
        if (auto next = reconciled_flags(uid, old_flags, sets)) changes.emplace_back(uid, std::move(*next));
      }
      rows_agree = write_flag_changes(**conn_, mailbox_, changes);
    } else {
      rows_agree = reconcile_flags(**conn_, mailbox_, *flag_sets);
    }
  }
  if (all_uids) {
    std::vector<std::uint32_t> uids;
    if (known) {
      uids.reserve(known->size());
      for (const auto& row : *known) uids.push_back(row.first);
    }
    cache_prune_vanished(**conn_, mailbox_, *all_uids, known ? &uids : nullptr);
  }
  MailboxSyncState st;
  st.uid_validity = uid_validity;
  st.highest_uid = highest_.value_or(fallback_highest_uid);
  st.uidnext = uidnext;
  if (all_uids) {
    st.msg_count = static_cast<std::uint32_t>(std::min<std::size_t>(all_uids->size(), kMaxU32));
  } else {
    std::uint64_t sum = static_cast<std::uint64_t>(stored_) + base_count;
    st.msg_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kMaxU32));
  }
  cache_write_mailbox_state(**conn_, mailbox_, st);
  // Pruning only took rows away, so those left still agree.
  mark_reconciled(rows_agree ? &*flag_sets : nullptr, before);
  return cache_list_summaries(**conn_, mailbox_, limit_);
}

std::optional<std::pair<std::int64_t, std::int64_t>> ListingCacheWriter::file_view() {
  auto version = (**conn_).query_int64("PRAGMA data_version;");
  if (!version || !*version) return std::nullopt;
  return std::pair{**version, static_cast<std::int64_t>(sqlite3_total_changes64((**conn_).raw()))};
}

bool ListingCacheWriter::still_reconciled(const FlagSets& flag_sets,
                                          const std::optional<std::pair<std::int64_t, std::int64_t>>& view) {
  const std::optional<ReconciledMark>& mark = conn_->reconciled();
  if (!mark || mark->mailbox != mailbox_ || !mark->sets || !(*mark->sets == flag_sets)) return false;
  return view && view->first == mark->data_version && view->second == mark->total_changes;
}

void ListingCacheWriter::mark_reconciled(const FlagSets* flag_sets,
                                         const std::optional<std::pair<std::int64_t, std::int64_t>>& before) {
  std::optional<ReconciledMark>& mark = conn_->reconciled();
  mark.reset();
  if (!flag_sets || !before) return;
  auto view = file_view();
  // Another connection committed meanwhile: what it wrote was not looked at.
  if (!view || view->first != before->first) return;
  mark = ReconciledMark{mailbox_, view->first, view->second, std::make_shared<const FlagSets>(*flag_sets)};
}

IndexCacheWriter::IndexCacheWriter(std::string_view account_id, std::string_view mailbox) : mailbox_(mailbox) {
  if (auto conn = open_mail_cache(account_id)) conn_ = std::make_unique<db::Connection>(std::move(*conn));
}

IndexCacheWriter::~IndexCacheWriter() = default;

void IndexCacheWriter::store(const std::vector<records::MessageSummary>& summaries) {
  if (summaries.empty()) return;
  stored_ += summaries.size();
  for (const auto& m : summaries) {
    if (auto uid = uid_text_as_u32(m.uid)) highest_ = std::max(highest_.value_or(0), *uid);
  }
  if (conn_) cache_store_summaries(*conn_, mailbox_, summaries);
}

void IndexCacheWriter::rewrite_flags(const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& flags) {
  if (!conn_ || flags.empty()) return;
  auto tx = db::Transaction::begin(*conn_, db::Transaction::Kind::deferred);
  if (!tx) return;
  auto stmt = conn_->cached("UPDATE messages SET flags = ?1 WHERE mailbox = ?2 AND uid = ?3");
  if (!stmt) return;  // the transaction rolls back
  for (const auto& [uid, words] : flags) {
    db::Statement& s = **stmt;
    s.reset();
    s.bind(1, join(words, ",")).bind(2, mailbox_).bind(3, static_cast<std::int64_t>(uid));
    (void)s.run();  // a failing row is skipped
  }
  if (!tx->commit()) tx->rollback();
}

void IndexCacheWriter::finish(const std::optional<std::vector<std::uint32_t>>& all_uids, std::uint32_t uid_validity,
                              std::uint32_t uidnext) {
  if (!conn_) return;
  if (stored_ != 0) {
    MailboxSyncState st;
    st.uid_validity = uid_validity;
    st.highest_uid = highest_.value_or(0);
    st.uidnext = uidnext;
    st.msg_count = all_uids ? static_cast<std::uint32_t>(all_uids->size()) : 0;
    cache_write_mailbox_state(*conn_, mailbox_, st);
  }
  if (all_uids) cache_prune_vanished(*conn_, mailbox_, *all_uids);
}

std::vector<records::MessageSummary> cache_sync_listing(
    std::string_view account_id, std::string_view mailbox, const std::vector<records::MessageSummary>& fetched,
    const std::optional<std::vector<std::uint32_t>>& all_uids, const std::optional<FlagSets>& flag_sets,
    std::uint32_t fallback_highest_uid, std::uint32_t base_count, std::uint32_t uid_validity, std::uint32_t uidnext,
    std::uint32_t limit) {
  ListingCacheWriter writer(account_id, mailbox, false, limit);
  if (!fetched.empty()) writer.store(fetched);
  return writer.finish(all_uids, flag_sets, fallback_highest_uid, base_count, uid_validity, uidnext);
}

std::vector<records::MessageSummary> cache_read_listing(std::string_view account_id, std::string_view mailbox,
                                                        std::uint32_t limit) {
  auto conn = lease_mail_cache(account_id);
  if (!conn) return {};
  return cache_list_summaries(**conn, mailbox, limit);
}

ListingState cache_load_listing_state(std::string_view account_id, std::string_view mailbox) {
  // A missing file holds no state; it is made by the step that stores.
  auto conn = lease_mail_cache(account_id, false);
  if (!conn) return {};
  auto st = cache_read_mailbox_state(**conn, mailbox);
  if (!st) return {};
  return {st->uid_validity, st->highest_uid, st->uidnext, st->msg_count};
}

void cache_forget_mailbox(std::string_view account_id, std::string_view mailbox) {
  auto conn = open_mail_cache(account_id);
  if (conn) cache_purge_mailbox(*conn, mailbox);
}

IndexState cache_load_index_state(std::string_view account_id, std::string_view mailbox) {
  const ListingState st = cache_load_listing_state(account_id, mailbox);
  return {st.uid_validity, st.highest_uid};
}

void cache_store_index(std::string_view account_id, std::string_view mailbox,
                       const std::vector<records::MessageSummary>& summaries,
                       const std::optional<std::vector<std::uint32_t>>& all_uids, std::uint32_t uid_validity,
                       std::uint32_t fallback_highest_uid, std::uint32_t uidnext, std::optional<std::uint32_t> count) {
  auto conn = open_mail_cache(account_id);
  if (!conn) return;
  if (!summaries.empty()) {
    cache_store_summaries(*conn, mailbox, summaries);
    MailboxSyncState st;
    st.uid_validity = uid_validity;
    st.highest_uid = highest_uid_of(summaries, fallback_highest_uid);
    st.uidnext = uidnext;
    st.msg_count = count.value_or(0);
    cache_write_mailbox_state(*conn, mailbox, st);
  }
  if (all_uids) cache_prune_vanished(*conn, mailbox, *all_uids);
}

void cache_forget_messages(std::string_view account_id, std::string_view mailbox,
                           const std::vector<std::uint32_t>& uids) {
  auto conn = open_mail_cache(account_id);
  if (conn) cache_delete_uids(*conn, mailbox, uids);
}

void cache_forget_mailbox_tree(std::string_view account_id, std::string_view mailbox) {
  auto conn = open_mail_cache(account_id);
  if (!conn) return;
  cache_purge_mailbox(*conn, mailbox);
  cache_purge_mailbox_prefix(*conn, std::string(mailbox) + "/");
  cache_purge_mailbox_prefix(*conn, std::string(mailbox) + ".");
}

std::vector<std::string> cache_list_mailboxes(std::string_view account_id) {
  std::vector<std::string> out;
  auto conn = open_mail_cache(account_id);
  if (!conn) return out;
  auto stmt = conn->prepare(
      "SELECT mailbox FROM mailbox_state\n"
      "        UNION\n"
      "        SELECT DISTINCT mailbox FROM messages\n"
      "        ORDER BY mailbox");
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto name = read_text(*stmt, 0)) out.push_back(std::move(*name));
  }
  return out;
}

void cache_store_body(std::string_view account_id, std::string_view mailbox, std::uint32_t uid,
                      std::string_view text_body, std::string_view html_body,
                      const std::vector<records::AttachmentInfo>& attachments) {
  auto conn = open_mail_cache(account_id);
  if (!conn) return;
  std::string json = records::write_attachment_list_json(attachments);
  if (json.empty()) json = "[]";
  auto stmt = conn->prepare(
      "INSERT OR REPLACE INTO bodies (mailbox, uid, text_body, html_body, attachments_json)\n"
      "        VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return;
  stmt->bind(1, mailbox)
      .bind(2, static_cast<std::int64_t>(uid))
      .bind(3, text_body)
      .bind(4, html_body)
      .bind(5, json);
  (void)stmt->run();
}

std::optional<records::MessageDetail> cache_read_message(std::string_view account_id, std::string_view mailbox,
                                                         std::uint32_t uid) {
  auto conn = open_mail_cache(account_id);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(
      "SELECT m.subject, m.from_name, m.from_email, m.to_json, m.cc_json, m.date, m.flags, m.size,\n"
      "        b.text_body, b.html_body, b.attachments_json\n"
      "        FROM messages m JOIN bodies b ON m.mailbox = b.mailbox AND m.uid = b.uid\n"
      "        WHERE m.mailbox = ?1 AND m.uid = ?2");
  if (!stmt) return std::nullopt;
  stmt->bind(1, mailbox).bind(2, static_cast<std::int64_t>(uid));
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  records::MessageDetail d;
  d.uid = std::to_string(uid);
  d.mailbox = std::string(mailbox);
  d.subject = read_text(*stmt, 0).value_or("");
  d.from.push_back({read_text(*stmt, 1).value_or(""), read_text(*stmt, 2).value_or("")});
  d.to = read_address_json(*stmt, 3);
  d.cc = read_address_json(*stmt, 4);
  d.date = read_text(*stmt, 5).value_or("");
  if (auto flags = read_text(*stmt, 6)) d.flags = split_flags(*flags);
  d.text_body = read_text(*stmt, 8).value_or("");
  d.html_body = read_text(*stmt, 9).value_or("");
  auto parts = records::parse_attachment_list_json(read_text(*stmt, 10).value_or("[]"));
  if (parts) d.attachments = std::move(*parts);
  return d;
}

std::vector<records::MessageSummary> cache_search(std::string_view account_id, std::string_view query,
                                                  const std::optional<std::string>& field, std::string_view mailbox) {
  if (field && ascii_lower(*field) == "raw") return {};
  auto conn = open_mail_cache(account_id);
  if (!conn) return {};
  return cache_search(*conn, query, field, mailbox);
}

std::vector<records::MessageSummary> cache_search(db::Connection& cache, std::string_view query,
                                                  const std::optional<std::string>& field, std::string_view mailbox) {
  std::vector<records::MessageSummary> out;
  std::string f = field ? ascii_lower(*field) : std::string();
  if (f == "raw") return out;
  db::Connection* conn = &cache;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!query.empty() && is_space(query.front())) query.remove_prefix(1);
  while (!query.empty() && is_space(query.back())) query.remove_suffix(1);
  if (query.empty()) return out;
  std::string pattern = "%" + escape_like(query) + "%";

  constexpr std::string_view kLeftJoin = "LEFT JOIN bodies b ON m.mailbox = b.mailbox AND m.uid = b.uid";
  constexpr std::string_view kInnerJoin = "INNER JOIN bodies b ON m.mailbox = b.mailbox AND m.uid = b.uid";
  constexpr std::string_view kAll =
      "(m.subject LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR m.from_name LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR "
      "m.from_email LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR m.to_json LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR "
      "m.cc_json LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR m.preview LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR "
      "b.text_body LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR b.html_body LIKE ?1 ESCAPE '\\' COLLATE NOCASE)";
  std::string_view join_sql = kLeftJoin;
  std::string_view condition = kAll;
  if (f == "subject") {
    join_sql = "";
    condition = "m.subject LIKE ?1 ESCAPE '\\' COLLATE NOCASE";
  } else if (f == "from") {
    join_sql = "";
    condition = "(m.from_name LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR m.from_email LIKE ?1 ESCAPE '\\' COLLATE NOCASE)";
  } else if (f == "to") {
    join_sql = "";
    condition = "m.to_json LIKE ?1 ESCAPE '\\' COLLATE NOCASE";
  } else if (f == "cc") {
    join_sql = "";
    condition = "m.cc_json LIKE ?1 ESCAPE '\\' COLLATE NOCASE";
  } else if (f == "body") {
    join_sql = kInnerJoin;
    condition = "(b.text_body LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR b.html_body LIKE ?1 ESCAPE '\\' COLLATE NOCASE)";
  } else if (f == "attachment") {
    join_sql = kInnerJoin;
    condition = "b.attachments_json LIKE ?1 ESCAPE '\\' COLLATE NOCASE";
  }
  // Newest first by the message's own time; dates that cannot be read go last.
  if (sqlite3_create_function_v2(conn->raw(), "message_time", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 &message_time_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return out;
  }
  std::string sql =
      "SELECT m.mailbox, m.uid, m.subject, m.from_name, m.from_email, m.to_json, m.cc_json, m.date, m.flags, "
      "m.size, m.has_attachments, m.preview FROM messages m ";
  sql += join_sql;
  sql += " WHERE ";
  sql += condition;
  const bool by_mailbox = !mailbox.empty();
  if (by_mailbox) sql += " AND m.mailbox = ?2";
  sql += " ORDER BY message_time(m.date) DESC, m.uid DESC LIMIT ?";
  sql += by_mailbox ? "3" : "2";
  auto stmt = conn->prepare(sql);
  if (!stmt) return out;
  stmt->bind(1, pattern);
  if (by_mailbox) stmt->bind(2, mailbox);
  stmt->bind(by_mailbox ? 3 : 2, 1000);
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto m = read_search_summary_row(*stmt)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace velto::mail
