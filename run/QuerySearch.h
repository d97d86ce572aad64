// QuerySearch: the search half of a run that only searches its map
// (RunOptions::query), for a process other than the run's own. The run's map
// is opened read-only once and searched for each analyzed frame exactly as
// the run's own copy would search it: the frame's candidate place and the
// ranking the run shows or evaluates. The run (Run::Take) then decides, in
// frame order, what the rules that look back on earlier frames (follow,
// consistent) make of them; a map that is only searched never changes, so
// where a frame was searched changes nothing.
//
// Not thread-safe: one searcher a thread.

#ifndef RUN_QUERYSEARCH_H_
#define RUN_QUERYSEARCH_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "PlaceMap.h"
#include "Run.h"
#include "RunOptions.h"
#include "Status.h"

namespace placefinder {

class QuerySearch {
 public:
  // What the search of one frame gave.
  struct Result {
    PlaceMap::Searched searched;
    std::vector<std::pair<uint32_t, double>> ranked;  // location, similarity; best first
  };

  // Opens the map of `options` read-only. REQUIRES: options.query() and
  // options.Check() ok.
  static Status Open(const RunOptions& options, std::unique_ptr<QuerySearch>* out);

  // The layout frames must be analyzed with: the map's.
  StringLayout layout() const { return places_.layout(); }
  // What tells two copies of a map apart: its places and its counter.
  size_t size() const { return places_.size(); }
  uint32_t locationCounter() const { return places_.locationCounter(); }

  // Searches the frame's string. REQUIRES: frame.layout == layout().
  void Search(const Run::Frame& frame, Result* out);

 private:
  QuerySearch(const RecognitionOptions& options, size_t rank) : places_(options), rank_(rank) {}

  PlaceMap places_;
  size_t rank_;  // places ranked a frame, as the run ranks them
  std::vector<RankedPlace> ranked_;
};

}  // namespace placefinder

#endif  // RUN_QUERYSEARCH_H_
