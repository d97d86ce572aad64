/*
 * Writes an in-memory place collection, with its counter, threshold, origins, frame width and
 * grid, into a map database, replacing what the database held, and can also build a whole map as a
 * byte image. WriteMapContents starts or commits no transaction itself. It empties or remakes the
 * tables, writes the map row and the places in entry order, and maps each entry node to its row
 * position. Index rows then refer to those positions. The extra tables are remade last and the
 * version is set to 3. BuildMapImage runs the same writer inside its own transaction on an
 * in-memory database and serializes the result.
 */
#include "MapWriter.h"

#include <sqlite3.h>

#include <cstdio>
#include <iterator>
#include <unordered_map>

#include "MapSchema.h"
#include "RunCodec.h"
#include "SqliteUtil.h"

namespace placefinder {

namespace {

using String = iMarkrun<int16_t>;
using StringNode = iListNode<PlaceStrings::Entry>;

// True when two strings have equal length, equal run count and pairwise equal run keys and data.
// The writer then stores an index key as NULL, and the reader restores it from its entry.
bool SameCounts(const String& a, const String& b) {
  if (a.length != b.length || a.RunCount() != b.RunCount()) return false;
  const auto* x = a.runs.entries->head;
  const auto* y = b.runs.entries->head;
  for (; x != nullptr; x = x->next, y = y->next) {
    if (x->value.key != y->value.key || x->value.data != y->value.data) return false;
  }
  return true;
}

}  // namespace

bool WriteMapContents(sqlite3* db, const PlaceStrings& strings, uint32_t counter, double threshold,
                      const PlaceOrigins& origins, int32_t width, int32_t cells, std::string* why) {
  auto failed = [&] {
    *why = Reason(db);
    return false;
  };
  int64_t version = 0;
  {
    // The stored version decides whether the tables must be remade or only emptied.
    Statement read(db, "PRAGMA user_version");
    if (!read.ok() || sqlite3_step(read.get()) != SQLITE_ROW) return failed();
    version = sqlite3_column_int64(read.get(), 0);
  }
  // A map of an older format gets the places table with the pictures'
  // column, made anew, so that it is saved as one of format version 3 (whose
  // schema the next load checks exactly). The index table is made anew after
  // it, so that the tables stand in the order of a new map's and the two dump
  // alike.
  const std::string clear =
      version < PlaceMapFile::kThumbnailFormatVersion
          ? std::string("DELETE FROM map; DROP TABLE places; DROP TABLE place_index; ") +
                kThumbnailPlacesTable + "; " + kTables[2].sql
          : std::string("DELETE FROM place_index; DELETE FROM map; DELETE FROM places");
  // sqlite3_exec runs each statement of the string in turn and stops at the first that fails.
  if (sqlite3_exec(db, clear.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  {
    Statement meta(db, "INSERT INTO map VALUES(?, ?, ?, ?)");
    if (!meta.ok()) return failed();
    sqlite3_bind_double(meta.get(), 1, threshold);
    sqlite3_bind_double(meta.get(), 2, strings.minKey);
    sqlite3_bind_double(meta.get(), 3, strings.maxKey);
    sqlite3_bind_int64(meta.get(), 4, counter);
    if (sqlite3_step(meta.get()) != SQLITE_DONE) return failed();
  }
  // Entry node to row position, which turns each index entry's element pointer into its `place`
  // column.
  std::unordered_map<const StringNode*, int64_t> positions;
  std::string runs;
  {
    Statement insert(db, "INSERT INTO places VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!insert.ok()) return failed();
    sqlite3_stmt* s = insert.get();
    int64_t position = 0;
    for (const StringNode* node = strings.entries->head; node != nullptr; node = node->next) {
      const String& key = node->value.key;
      positions.emplace(node, position);
      runs.clear();
      AppendRuns(key, runs);
      sqlite3_bind_int64(s, 1, position++);
      sqlite3_bind_int64(s, 2, node->value.data);
      sqlite3_bind_int64(s, 3, key.length);
      // SQLITE_STATIC requires `runs` to stay unchanged until the step below. It is cleared again
      // only on the next pass, after the step and the reset.
      sqlite3_bind_blob(s, 4, runs.data(), static_cast<int>(runs.size()), SQLITE_STATIC);
      // Origins are keyed by location; a place without one gets NULL video and frame, which the
      // reader reads as "no origin".
      const PlaceOrigin* origin = origins.Find(node->value.data);
      if (origin != nullptr) {
        sqlite3_bind_text(s, 5, origin->video.data(), static_cast<int>(origin->video.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(s, 6, origin->frame);
      } else {
        sqlite3_bind_null(s, 5);
        sqlite3_bind_null(s, 6);
      }
      // A picture is written only along with an origin, as the reader requires.
      if (origin != nullptr && origin->thumbnail != nullptr) {
        const std::string& jpeg = *origin->thumbnail;
        sqlite3_bind_blob(s, 7, jpeg.data(), static_cast<int>(jpeg.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(s, 7);
      }
      if (sqlite3_step(s) != SQLITE_DONE) return failed();
      // The reset readies the statement for the next row. Its bindings remain, but all seven are
      // bound again on each pass.
      sqlite3_reset(s);
    }
  }
  {
    Statement insert(db, "INSERT INTO place_index VALUES(?, ?, ?, ?)");
    if (!insert.ok()) return failed();
    sqlite3_stmt* s = insert.get();
    int64_t position = 0;
    for (const auto* node = strings.index->head; node != nullptr; node = node->next) {
      // An index entry whose element is not among the entries cannot be given a position, so the
      // write fails.
      const auto found = positions.find(node->value.element);
      if (found == positions.end()) {
        *why = "an index entry points at no entry of the collection";
        return false;
      }
      sqlite3_bind_int64(s, 1, position++);
      sqlite3_bind_int64(s, 2, found->second);
      if (SameCounts(node->value.key, node->value.element->value.key)) {
        sqlite3_bind_null(s, 3);
        sqlite3_bind_null(s, 4);
      } else {
        runs.clear();
        AppendRuns(node->value.key, runs);
        sqlite3_bind_int64(s, 3, node->value.key.length);
        sqlite3_bind_blob(s, 4, runs.data(), static_cast<int>(runs.size()), SQLITE_STATIC);
      }
      if (sqlite3_step(s) != SQLITE_DONE) return failed();
      sqlite3_reset(s);
    }
  }
  // The frame width and the grid, in map_width and map_cells when the map
  // has them; a map that replaces a map with them but has none takes them
  // away. Only what changes is written: a map that has room for its places
  // should not be refused for a page more.
  for (const char* table : {"map_width", "map_cells"}) {
    // Whether the table exists now. It is dropped if it does, and `keep` below makes it again when
    // there is a value to store.
    bool has = false;
    {
      const std::string query =
          std::string("SELECT count(*) FROM sqlite_schema WHERE name = '") + table + "'";
      Statement read(db, query.c_str());
      if (!read.ok() || sqlite3_step(read.get()) != SQLITE_ROW) return failed();
      has = sqlite3_column_int64(read.get(), 0) > 0;
    }
    const std::string drop = std::string("DROP TABLE ") + table;
    if (has && sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failed();
    }
  }
  // The version is written only when it differs, which is the case for a map of an older format,
  // now remade as version 3.
  if (version != PlaceMapFile::kThumbnailFormatVersion) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "PRAGMA user_version=%d", PlaceMapFile::kThumbnailFormatVersion);
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  }
  // Creates one of the optional tables and stores its single row.
  const auto keep = [&](const char* create, const char* insertSql, int64_t value) {
    if (sqlite3_exec(db, create, nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
    Statement insert(db, insertSql);
    if (!insert.ok() || sqlite3_bind_int64(insert.get(), 1, value) != SQLITE_OK ||
        sqlite3_step(insert.get()) != SQLITE_DONE) {
      return failed();
    }
    return true;
  };
  // A width of 0 and a grid of at most 1 cell mean "none" and leave the table out. For example,
  // width 640 with 1 cell writes only map_width.
  return (width == 0 || keep(kWidthTable, "INSERT INTO map_width VALUES(?)", width)) &&
         (cells <= 1 || keep(kCellsTable, "INSERT INTO map_cells VALUES(?)", cells));
}

bool BuildMapImage(const PlaceStrings& strings, uint32_t counter, double threshold,
                   const PlaceOrigins& origins, int32_t width, int32_t cells, std::string* image,
                   std::string* why) {
  // On failure `db` may still hold a handle carrying the message; sqlite3_close_v2 accepts null as
  // well.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return false;
  }
  // The page size is set before any table exists, while it can still take effect.
  char pragmas[128];
  std::snprintf(pragmas, sizeof pragmas,
                "PRAGMA page_size=%d;PRAGMA application_id=%d;PRAGMA user_version=%d;", kPageBytes,
                PlaceMapFile::kApplicationId, PlaceMapFile::kThumbnailFormatVersion);
  // `made` is chained so that the first failure skips each later step. The message is taken once,
  // before WriteMapContents, which sets `why` itself.
  bool made = sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (size_t i = 0; i < std::size(kTables); ++i) {
    made = made && sqlite3_exec(db, TableSql(i, PlaceMapFile::kThumbnailFormatVersion), nullptr,
                                nullptr, nullptr) == SQLITE_OK;
  }
  if (!made) *why = sqlite3_errmsg(db);
  made = made && WriteMapContents(db, strings, counter, threshold, origins, width, cells, why);
  if (made && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    made = false;
  }
  if (made) {
    sqlite3_int64 size = 0;
    // With flags 0, sqlite3_serialize returns a fresh copy of the database, which is copied into
    // `image` and then freed.
    unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
    if (bytes == nullptr) {
      *why = "out of memory";
      made = false;
    } else {
      image->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
      sqlite3_free(bytes);
    }
  }
  // The connection is closed on every path once it has been opened.
  sqlite3_close_v2(db);
  return made;
}

}  // namespace placefinder
