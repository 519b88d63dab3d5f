// Typed column reads for the offline tables: each is false when the stored
// value has another storage class, so a caller can treat the row as unreadable.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace velto::offline::column {

inline bool read_int(const db::Statement& st, int col, std::int64_t& out) {
  if (st.column_type(col) != SQLITE_INTEGER) return false;
  out = st.column_int64(col);
  return true;
}

// NULL reads as nothing.
inline bool read_opt_int(const db::Statement& st, int col, std::optional<std::int64_t>& out) {
  const int t = st.column_type(col);
  if (t == SQLITE_NULL) return out.reset(), true;
  if (t != SQLITE_INTEGER) return false;
  out = st.column_int64(col);
  return true;
}

// The text is not checked for UTF-8.
inline bool read_text(const db::Statement& st, int col, std::string& out) {
  if (st.column_type(col) != SQLITE_TEXT) return false;
  out = st.column_text(col);
  return true;
}

// NULL reads as nothing; the text is not checked for UTF-8.
inline bool read_opt_text(const db::Statement& st, int col, std::optional<std::string>& out) {
  const int t = st.column_type(col);
  if (t == SQLITE_NULL) return out.reset(), true;
  if (t != SQLITE_TEXT) return false;
  out = st.column_text(col);
  return true;
}

// NULL reads as nothing.
inline bool read_opt_blob(const db::Statement& st, int col, std::optional<std::string>& out) {
  const int t = st.column_type(col);
  if (t == SQLITE_NULL) return out.reset(), true;
  if (t != SQLITE_BLOB) return false;
  out = st.column_blob(col);
  return true;
}

}  // namespace velto::offline::column
