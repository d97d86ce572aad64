#include "SqliteUtil.h"

#include <errno.h>

#include <cstring>

#include "PlaceMapFile.h"

namespace placefinder {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Printable(const char* name) {
  std::string out = name != nullptr ? name : "";
  if (out.size() > 80) out = out.substr(0, 77) + "...";
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string Reason(sqlite3* db) {
  std::string reason = sqlite3_errmsg(db);
  const int system = sqlite3_system_errno(db);
  if (system != 0 && (sqlite3_errcode(db) & 0xFF) == SQLITE_IOERR) {
    reason += std::string(" (") + std::strerror(system) + ")";
  }
  return reason;
}

// What a failed call on the map means to its user, after the file's name.
std::string Describe(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
      return "is in use by another program (its lock was not released within " +
             std::to_string(PlaceMapFile::kLockWaitMs / 1000) + " s)";
    case SQLITE_CORRUPT:
      return "is damaged (truncated or overwritten): " + std::string(sqlite3_errmsg(db));
    case SQLITE_NOTADB:
      return "is not an SQLite database, not a place map";
    case SQLITE_FULL:
      return "cannot be used: the disk is full";
    default:
      return "cannot be opened: " + Reason(db);
  }
}

// Nothing stored in a map file runs: no trigger fires and no view expands,
// whatever the file holds, and SQL functions in its schema are refused.
void BeDefensive(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

}  // namespace placefinder
