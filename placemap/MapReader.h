// MapReader: a place map's whole contents out of its database, every value
// validated, the collection rebuilt exactly as it was saved: entries in
// order, index entries in order pointing at the same entries, each string's
// runs and length, minKey, maxKey and the counter.

#ifndef PLACEMAP_MAPREADER_H_
#define PLACEMAP_MAPREADER_H_

#include <string>

#include "MapSchema.h"
#include "PlaceMapFile.h"

struct sqlite3;

namespace placefinder {

// Reads the map in `db`, whose format CheckMapFormat() found to be `format`,
// into `map`. Run inside one transaction, it reads one snapshot. A map whose
// counter leaves no location to record is refused. Returns false with a
// message that reads after the file's name ("breaks an invariant: ...");
// `map` is then unchanged.
bool ReadMapContents(sqlite3* db, const MapFormat& format, PlaceMapContents* map,
                     std::string* error);

}  // namespace placefinder

#endif  // PLACEMAP_MAPREADER_H_
