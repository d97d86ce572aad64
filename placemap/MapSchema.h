// MapSchema: the tables of a place map of each format version, and the
// check that a database is a place map of a format this program reads with
// exactly those tables and nothing else (no trigger, view, index or other
// column): nothing stored in a file is trusted.

#ifndef PLACEMAP_MAPSCHEMA_H_
#define PLACEMAP_MAPSCHEMA_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "PlaceMapFile.h"

struct sqlite3;

namespace placefinder {

// The tables of a place map, each exactly as SQLite keeps its statement in
// sqlite_schema; a map with any other definition is refused.
struct Table {
  const char* name;
  const char* sql;
};
inline constexpr Table kTables[] = {
    {"map",
     "CREATE TABLE map( threshold REAL NOT NULL, min_key REAL NOT NULL, max_key REAL NOT NULL,"
     " location_counter INTEGER NOT NULL)"},
    {"places",
     "CREATE TABLE places( position INTEGER PRIMARY KEY, location INTEGER NOT NULL,"
     " length INTEGER NOT NULL, runs BLOB NOT NULL, video TEXT, frame INTEGER)"},
    {"place_index",
     "CREATE TABLE place_index( position INTEGER PRIMARY KEY, place INTEGER NOT NULL,"
     " length INTEGER, runs BLOB)"},
};
inline constexpr size_t kPlacesTable = 1;
// The places table of format version 3, which keeps each place's picture.
inline constexpr char kThumbnailPlacesTable[] =
    "CREATE TABLE places( position INTEGER PRIMARY KEY, location INTEGER NOT NULL,"
    " length INTEGER NOT NULL, runs BLOB NOT NULL, video TEXT, frame INTEGER, thumbnail BLOB)";
// The tables of a map of format version 2 (one or both) and of one of version
// 3 made with them: the frame width its strings were found at, and the grid
// their boxes were counted over.
inline constexpr char kWidthTable[] = "CREATE TABLE map_width(width INTEGER NOT NULL)";
inline constexpr char kCellsTable[] = "CREATE TABLE map_cells(cells INTEGER NOT NULL)";

// The statement of table `i` of kTables in a map of format `version`.
inline const char* TableSql(size_t i, int64_t version) {
  if (i == kPlacesTable && version >= PlaceMapFile::kThumbnailFormatVersion) {
    return kThumbnailPlacesTable;
  }
  return kTables[i].sql;
}

// What CheckMapFormat() found of a map's format.
struct MapFormat {
  int64_t version = 0;
  bool hasWidth = false;  // the table map_width
  bool hasCells = false;  // the table map_cells
};

// Checks that `db` is a place map of a format this program reads (its
// application id and version) with exactly the tables of one. Returns false
// with a message that reads after the file's name otherwise.
bool CheckMapFormat(sqlite3* db, MapFormat* format, std::string* error);

}  // namespace placefinder

#endif  // PLACEMAP_MAPSCHEMA_H_
