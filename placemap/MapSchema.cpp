/*
 * Decides whether a database is a place map this program can read, and records what it found in a
 * MapFormat. The application id and user_version come first. Then every row of sqlite_schema must
 * be one of the three tables with its CREATE statement exactly as stored for that version, an
 * optional map_width or map_cells table (version 2 or later), or SQLite's ANALYZE statistics.
 * Finally each of the three tables must have been seen. ReadMapContents relies on the version,
 * hasWidth and hasCells set here to pick its queries.
 */
#include "MapSchema.h"

#include <sqlite3.h>

#include <cstring>
#include <iterator>
#include <tuple>

#include "SqliteUtil.h"

namespace placefinder {

bool CheckMapFormat(sqlite3* db, MapFormat* format, std::string* error) {
  auto pragma = [&](const char* sql, int64_t* value) {
    Statement s(db, sql);
    int rc = s.ok() ? sqlite3_step(s.get()) : sqlite3_errcode(db);
    if (rc != SQLITE_ROW) {
      *error = Describe(db, rc);
      return false;
    }
    *value = sqlite3_column_int64(s.get(), 0);
    return true;
  };
  int64_t application = 0;
  int64_t version = 0;
  if (!pragma("PRAGMA application_id", &application) || !pragma("PRAGMA user_version", &version)) {
    return false;
  }
  // The id is checked before the version so that a foreign database gets its own message.
  if (application != PlaceMapFile::kApplicationId) {
    *error = "is an SQLite database but not a place map";
    return false;
  }
  if (version > PlaceMapFile::kThumbnailFormatVersion) {
    *error = "has the format version " + std::to_string(version) +
             ", newer than this program reads (" +
             std::to_string(PlaceMapFile::kThumbnailFormatVersion) + ")";
    return false;
  }
  if (version < 1) {
    *error = "breaks an invariant: the format version " + std::to_string(version);
    return false;
  }
  format->version = version;

  // Exactly our three tables: anything else (a trigger, a view, an index,
  // another column, type or constraint) could make a save fail, hang or
  // write where the next load does not read.
  Statement schema(db, "SELECT type, name, sql FROM sqlite_schema");
  if (!schema.ok()) {
    *error = Describe(db, sqlite3_errcode(db));
    return false;
  }
  // One flag per entry of kTables, checked after the loop for missing tables.
  bool seen[std::size(kTables)] = {};
  format->hasWidth = format->hasCells = false;
  int rc;
  while ((rc = sqlite3_step(schema.get())) == SQLITE_ROW) {
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 0));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 1));
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 2));
    const bool table = type != nullptr && std::strcmp(type, "table") == 0;
    bool known = false;
    // A map of version 2 keeps its frame width, its grid or both in tables
    // of their own, and one of version 3 may.
    for (const auto& [tableName, create, seenIt] :
         {std::tuple{"map_width", kWidthTable, &format->hasWidth},
          {"map_cells", kCellsTable, &format->hasCells}}) {
      // Below version 2 these tables match nothing, so such a file falls through to the "never
      // has" refusal.
      if (!table || name == nullptr || std::strcmp(name, tableName) != 0 ||
          version < PlaceMapFile::kWidthFormatVersion) {
        continue;
      }
      if (sql == nullptr || std::strcmp(sql, create) != 0) {
        *error = "is not a place map as this program writes it: its table " +
                 std::string(tableName) + " has other columns, types or constraints";
        return false;
      }
      known = *seenIt = true;
    }
    for (size_t i = 0; i < std::size(kTables) && !known; ++i) {
      if (!table || name == nullptr || std::strcmp(name, kTables[i].name) != 0) continue;
      // TableSql gives the places statement with the thumbnail column for version 3 and later, so
      // a version 3 file with the older places table is refused.
      if (sql == nullptr || std::strcmp(sql, TableSql(i, version)) != 0) {
        *error = "is not a place map as this program writes it: its table " +
                 std::string(kTables[i].name) + " has other columns, types or constraints";
        return false;
      }
      seen[i] = known = true;
    }
    // The statistics that ANALYZE (in the sqlite3 tool, say) leaves are
    // SQLite's own and change nothing that is read or written.
    if (!known && table && name != nullptr &&
        (std::strcmp(name, "sqlite_stat1") == 0 || std::strcmp(name, "sqlite_stat4") == 0)) {
      known = true;
    }
    if (!known) {
      *error = "is not a place map as this program writes it: it holds the " + Printable(type) +
               " " + Printable(name) + ", which a place map never has";
      return false;
    }
  }
  if (rc != SQLITE_DONE) {
    *error = Describe(db, rc);
    return false;
  }
  for (size_t i = 0; i < std::size(kTables); ++i) {
    if (!seen[i]) {
      *error = "is not a complete place map: it has no table " + std::string(kTables[i].name);
      return false;
    }
  }
  // A version 2 map must have at least one of its two extra tables, while a version 3 map may have
  // neither.
  if (version == PlaceMapFile::kWidthFormatVersion && !format->hasWidth && !format->hasCells) {
    *error = "is not a complete place map: it has no table map_width";
    return false;
  }
  return true;
}

}  // namespace placefinder
