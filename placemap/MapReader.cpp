/*
 * Reads a whole place map out of an open SQLite connection and rebuilds it in memory, refusing the
 * file at the first value that does not hold. A quick_check comes first, then the single map row,
 * then every places row becomes an entry of a fresh PlaceStrings, with its origin and picture
 * recorded in a local PlaceOrigins. The place_index rows then point back at those entries by
 * position, and the optional map_width and map_cells tables are read last. All of it is built in
 * locals and moved into `map` only after the last check passes, so a refused file leaves `map` as
 * it was.
 */
#include "MapReader.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "RunCodec.h"
#include "SqliteUtil.h"
#include "Thumbnail.h"

namespace placefinder {

namespace {

using String = iMarkrun<int16_t>;
using StringNode = iListNode<PlaceStrings::Entry>;

}  // namespace

bool ReadMapContents(sqlite3* db, const MapFormat& format, PlaceMapContents* map,
                     std::string* error) {
  // For SQLite failures: the connection's own message follows `what`. It always returns false so
  // that each caller can write `return damaged(...)`.
  auto damaged = [&](const char* what) {
    *error = std::string(what) + ": " + sqlite3_errmsg(db);
    return false;
  };
  // For data that reads but breaks a rule of the map. It always returns false, like `damaged`.
  auto broken = [&](const std::string& what) {
    *error = "breaks an invariant: " + what;
    return false;
  };

  // A whole-file check first: a truncated or damaged file is refused as such
  // rather than read in part.
  {
    Statement check(db, "PRAGMA quick_check");
    if (!check.ok()) return damaged("is damaged (truncated or overwritten)");
    // quick_check yields the single row "ok" when it finds nothing wrong; otherwise its first row
    // describes the first fault, which is appended to the message.
    if (sqlite3_step(check.get()) != SQLITE_ROW) {
      return damaged("is damaged (truncated or overwritten)");
    }
    const char* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    if (verdict == nullptr || std::strcmp(verdict, "ok") != 0) {
      *error = std::string("is damaged (truncated or overwritten): ") +
               (verdict ? verdict : "unknown fault");
      return false;
    }
  }
  // The new collection is kept apart from `map` until the end, so a failure part-way through
  // discards it.
  auto fresh = std::make_unique<PlaceStrings>();
  PlaceOrigins origins;
  int64_t counter = 0;
  double threshold = 0;
  {
    Statement meta(db, "SELECT threshold, min_key, max_key, location_counter FROM map");
    if (!meta.ok()) return damaged("is not a complete place map");
    sqlite3_stmt* s = meta.get();
    if (sqlite3_step(s) != SQLITE_ROW) return broken("the map table has no row");
    // The types are checked before reading because the sqlite3_column_* calls convert whatever is
    // stored, so text or NULL would otherwise read as 0.
    if (!IsNumber(s, 0) || !IsNumber(s, 1) || !IsNumber(s, 2) || !IsInteger(s, 3)) {
      return broken("the map row holds a value of the wrong type");
    }
    threshold = sqlite3_column_double(s, 0);
    fresh->minKey = sqlite3_column_double(s, 1);
    fresh->maxKey = sqlite3_column_double(s, 2);
    counter = sqlite3_column_int64(s, 3);
    // The test is written negated so that a NaN threshold, which fails both comparisons, is
    // refused too.
    if (!(threshold >= 0 && threshold <= 1)) {
      return broken("the threshold " + std::to_string(threshold) + " is outside [0, 1]");
    }
    // isfinite refuses both infinities and NaN. Equal keys form a valid range: a map whose strings
    // all have one run count.
    if (!std::isfinite(fresh->minKey) || !std::isfinite(fresh->maxKey) ||
        fresh->minKey > fresh->maxKey) {
      return broken("minKey and maxKey do not form a range");
    }
    if (counter < 0 || counter > UINT32_MAX) {
      return broken("the location counter " + std::to_string(counter));
    }
    // The next place would get the location index 4294967295 and the
    // counter would wrap to 0, handing out indices that are in use.
    if (counter == UINT32_MAX) {
      *error = "is full: its location counter " + std::to_string(counter) +
               " leaves no location to record";
      return false;
    }
    // A second step must end the result, so exactly one map row is accepted.
    if (sqlite3_step(s) != SQLITE_DONE) return broken("the map table has more than one row");
  }

  // Entry nodes by their position, which is how the place_index pass resolves its `place` column.
  std::vector<StringNode*> nodes;
  {
    // Maps before version 3 have no pictures.
    const bool pictures = format.version >= PlaceMapFile::kThumbnailFormatVersion;
    // The older query still selects NULL as a seventh column, so the loop below reads column 6 the
    // same way for both formats.
    Statement places(db, pictures ? "SELECT position, location, length, runs, video, frame, "
                                    "thumbnail FROM places ORDER BY position"
                                  : "SELECT position, location, length, runs, video, frame, "
                                    "NULL FROM places ORDER BY position");
    if (!places.ok()) return damaged("is not a complete place map");
    sqlite3_stmt* s = places.get();
    std::unordered_set<int64_t> locations;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // Positions must run 0, 1, 2, … in order: rows 0, 1, 3 fail on the third row with "at place
      // 2".
      const int64_t position = static_cast<int64_t>(nodes.size());
      const std::string place = "place " + std::to_string(position);
      if (!IsInteger(s, 0) || sqlite3_column_int64(s, 0) != position) {
        return broken("the place positions do not count up from 0 at " + place);
      }
      if (!IsInteger(s, 1) || !IsInteger(s, 2) || sqlite3_column_type(s, 3) != SQLITE_BLOB) {
        return broken(place + " holds a value of the wrong type");
      }
      const int64_t location = sqlite3_column_int64(s, 1);
      // The counter is the next location to hand out, so with a counter of 5 only the locations 0
      // to 4 can exist.
      if (location < 0 || location >= counter) {
        return broken(place + " has the location " + std::to_string(location) +
                      ", not below the location counter " + std::to_string(counter));
      }
      if (!locations.insert(location).second) {
        return broken(place + " repeats the location " + std::to_string(location));
      }
      String string;
      std::string why;
      if (!ParseString(sqlite3_column_int64(s, 2), sqlite3_column_blob(s, 3),
                       static_cast<size_t>(sqlite3_column_bytes(s, 3)), &string, &why)) {
        return broken(place + " has " + why);
      }
      const int videoType = sqlite3_column_type(s, 4);
      const int frameType = sqlite3_column_type(s, 5);
      const int pictureType = sqlite3_column_type(s, 6);
      std::shared_ptr<const std::string> thumbnail;
      // The blob is copied into a string of its own because SQLite's column pointer stays valid
      // only until the next step.
      if (pictureType != SQLITE_NULL) {
        const std::string what = "place at position " + std::to_string(position) +
                                 " has a thumbnail that is not a JPEG picture";
        if (pictureType != SQLITE_BLOB) return broken(what + " (not a blob)");
        const void* bytes = sqlite3_column_blob(s, 6);
        const size_t size = static_cast<size_t>(sqlite3_column_bytes(s, 6));
        if (!CheckThumbnail(bytes, size, &why)) return broken(what + ": " + why);
        thumbnail = std::make_shared<const std::string>(static_cast<const char*>(bytes), size);
      }
      // An origin is a text video name with a non-negative integer frame; both NULL means no
      // origin, and any other mix is refused. For example, text with frame -1 fails here and then
      // hits the next branch.
      if (videoType == SQLITE_TEXT && frameType == SQLITE_INTEGER &&
          sqlite3_column_int64(s, 5) >= 0) {
        // The cast keeps the value, since the location is below the counter, which is itself below
        // UINT32_MAX.
        origins.Record(static_cast<uint32_t>(location),
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 4)),
                       sqlite3_column_int64(s, 5), std::move(thumbnail));
      } else if (videoType != SQLITE_NULL || frameType != SQLITE_NULL) {
        return broken(place + " has an origin that is not a video name and a frame number");
      } else if (thumbnail != nullptr) {
        // The picture is of the frame that recorded the place: without an
        // origin it could be of anything.
        return broken(place + " has a thumbnail but no origin");
      }
      // Each run count must lie within [minKey, maxKey], and the counts may not fall from one
      // entry to the next, so the entries stay sorted by run count.
      const double k = static_cast<double>(string.RunCount());
      if (k < fresh->minKey || k > fresh->maxKey) {
        return broken(place + " has " + std::to_string(string.RunCount()) +
                      " runs, outside minKey and maxKey");
      }
      if (!nodes.empty() && string.RunCount() < nodes.back()->value.key.RunCount()) {
        return broken(place + " has fewer runs than the place before it");
      }
      // indexNode starts null; the index pass below sets it and uses it to detect a place that is
      // indexed twice.
      nodes.push_back(fresh->entries->AddTail(
          PlaceStrings::Entry{std::move(string), static_cast<uint32_t>(location), nullptr}));
    }
    // The loop can also stop on an error code instead of the end of rows.
    if (rc != SQLITE_DONE) return damaged("cannot be read");
  }
  {
    Statement index(db, "SELECT position, place, length, runs FROM place_index ORDER BY position");
    if (!index.ok()) return damaged("is not a complete place map");
    sqlite3_stmt* s = index.get();
    int64_t position = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const std::string entry = "index entry " + std::to_string(position);
      if (!IsInteger(s, 0) || sqlite3_column_int64(s, 0) != position) {
        return broken("the index positions do not count up from 0 at " + entry);
      }
      if (!IsInteger(s, 1)) return broken(entry + " holds a value of the wrong type");
      const int64_t place = sqlite3_column_int64(s, 1);
      // `place` is a position in the places table, that is, an index into `nodes`.
      if (place < 0 || place >= static_cast<int64_t>(nodes.size())) {
        return broken(entry + " refers to the place " + std::to_string(place) +
                      ", which does not exist");
      }
      StringNode* node = nodes[place];
      if (node->value.indexNode != nullptr) {
        return broken(entry + " indexes the place " + std::to_string(place) + " a second time");
      }
      // The index's own copy of the key: the entry's string unless the copy
      // was stored (it differs when the entry was replaced by an equal string).
      String copy;
      const int lengthType = sqlite3_column_type(s, 2);
      const int runsType = sqlite3_column_type(s, 3);
      // Both NULL is how the writer stores an index key whose length and runs match its entry's;
      // any stored copy must still compare equal to the entry's key.
      if (lengthType == SQLITE_NULL && runsType == SQLITE_NULL) {
        copy = node->value.key;
      } else {
        std::string why;
        if (lengthType != SQLITE_INTEGER || runsType != SQLITE_BLOB) {
          return broken(entry + " holds a value of the wrong type");
        }
        if (!ParseString(sqlite3_column_int64(s, 2), sqlite3_column_blob(s, 3),
                         static_cast<size_t>(sqlite3_column_bytes(s, 3)), &copy, &why)) {
          return broken(entry + " has " + why);
        }
        if (!(copy == node->value.key)) {
          return broken(entry + " holds a key with other ids than its place's");
        }
      }
      // The link runs both ways: the entry records its index node, and the index entry records its
      // entry.
      node->value.indexNode =
          fresh->index->AddTail(PlaceStrings::IndexEntry{std::move(copy), node});
      ++position;
    }
    if (rc != SQLITE_DONE) return damaged("cannot be read");
  }

  // The frame width and the grid, which only maps of version 2 have.
  const auto readOne = [&](const char* table, const char* column, int64_t low, int64_t high,
                           int64_t* value) {
    // The query is built only from the literal table and column names passed below. A table must
    // hold exactly one integer row within [low, high].
    const std::string query = "SELECT " + std::string(column) + " FROM " + table;
    Statement read(db, query.c_str());
    if (!read.ok()) return damaged("is not a complete place map");
    sqlite3_stmt* s = read.get();
    if (sqlite3_step(s) != SQLITE_ROW) {
      return broken("the " + std::string(table) + " table has no row");
    }
    if (!IsInteger(s, 0)) {
      return broken("the " + std::string(table) + " row holds a value of the wrong type");
    }
    *value = sqlite3_column_int64(s, 0);
    if (*value < low || *value > high) {
      return broken("the " + std::string(column) + " " + std::to_string(*value) + " is outside [" +
                    std::to_string(low) + ", " + std::to_string(high) + "]");
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
      return broken("the " + std::string(table) + " table has more than one row");
    }
    return true;
  };
  // Absent tables leave width 0 and cells 1, the same values for which the writer creates neither
  // table, so a map round-trips.
  int64_t width = 0;
  int64_t cells = 1;
  if (format.hasWidth && !readOne("map_width", "width", 1, PlaceMapFile::kMaxWidth, &width))
    return false;
  if (format.hasCells && !readOne("map_cells", "cells", 2, PlaceMapFile::kMaxCells, &cells))
    return false;

  // Only here, after every check has passed, is `map` changed.
  map->strings = std::move(fresh);
  map->width = static_cast<int32_t>(width);
  map->cells = static_cast<int32_t>(cells);
  map->locationCounter = static_cast<uint32_t>(counter);
  map->threshold = threshold;
  map->origins = std::move(origins);
  return true;
}

}  // namespace placefinder
