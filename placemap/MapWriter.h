// MapWriter: a place map's contents into a database: into the open map
// file, inside the transaction its lock opened, or into the bytes of a whole
// new map file, built in memory.

#ifndef PLACEMAP_MAPWRITER_H_
#define PLACEMAP_MAPWRITER_H_

#include <cstdint>
#include <string>

#include "PlaceMapFile.h"

struct sqlite3;

namespace placefinder {

// The page size of a new map. A place's row takes about 2 KB (300 runs);
// pages of SQLite's default 4 KiB hold two such rows and leave much of
// themselves empty, and every page costs a read, a write to the log and one
// to the file. At 16 KiB a map of 100,000 places is 27% smaller and saves in
// about 60% of the time. A map keeps the page size it was made with.
constexpr int kPageBytes = 16384;

// Replaces the contents of the open database `db` (inside a transaction) by
// `strings` (whose entries' data are their location indices, all below
// `counter` and distinct), `counter`, `threshold`, the origins of the stored
// places, the frame width (0: none) and the grid (1: none), as a map of the
// newest format. Returns false with SQLite's reason.
bool WriteMapContents(sqlite3* db, const PlaceStrings& strings, uint32_t counter, double threshold,
                      const PlaceOrigins& origins, int32_t width, int32_t cells, std::string* why);

// The bytes of a whole map file holding the given contents, as
// WriteMapContents() writes them.
bool BuildMapImage(const PlaceStrings& strings, uint32_t counter, double threshold,
                   const PlaceOrigins& origins, int32_t width, int32_t cells, std::string* image,
                   std::string* why);

}  // namespace placefinder

#endif  // PLACEMAP_MAPWRITER_H_
