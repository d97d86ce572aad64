// SqliteUtil: the small pieces every use of a map file's database shares: a
// statement that finalizes itself, what a failure means to the user, and
// the settings under which nothing stored in a file ever runs.

#ifndef PLACEMAP_SQLITEUTIL_H_
#define PLACEMAP_SQLITEUTIL_H_

#include <sqlite3.h>

#include <string>

namespace placefinder {

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// `what`, a colon and the message of errno.
std::string Errno(const std::string& what);

// `name` as it can go into a one-line message: control bytes become '?' and
// a long name is cut.
std::string Printable(const char* name);

// SQLite's message, with the system's own reason where there is one ("disk
// I/O error (No space left on device)").
std::string Reason(sqlite3* db);

// What a failed call on the map means to its user, after the file's name.
std::string Describe(sqlite3* db, int rc);

// Nothing stored in a map file runs: no trigger fires and no view expands,
// whatever the file holds, and SQL functions in its schema are refused.
void BeDefensive(sqlite3* db);

inline bool IsInteger(sqlite3_stmt* stmt, int column) {
  return sqlite3_column_type(stmt, column) == SQLITE_INTEGER;
}
inline bool IsNumber(sqlite3_stmt* stmt, int column) {
  const int type = sqlite3_column_type(stmt, column);
  return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

}  // namespace placefinder

#endif  // PLACEMAP_SQLITEUTIL_H_
