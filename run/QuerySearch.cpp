/*
 * Opens a run's place map for searching only and, for each frame, returns the map's candidate
 * place and its best-ranked places. Open must succeed before Search is called. ranked_ is a buffer
 * reused across frames.
 */
#include "QuerySearch.h"

#include <cassert>

namespace placefinder {

Status QuerySearch::Open(const RunOptions& options, std::unique_ptr<QuerySearch>* out) {
  assert(options.query());
  std::unique_ptr<QuerySearch> search(new QuerySearch(options.recognition, Run::RankOf(options)));
  PlaceMap::OpenOptions open;
  // The map must already exist and is never written.
  open.createIfMissing = false;
  open.readOnly = true;
  // Each option the user gave explicitly must match the map's stored setting.
  open.requireThreshold = options.thresholdGiven;
  open.requireWidth = options.widthGiven;
  open.requireCells = options.cellsGiven;
  const Status status = search->places_.Open(open, options.places);
  if (!status.ok()) return status;
  *out = std::move(search);
  return Status::Ok();
}

void QuerySearch::Search(const Run::Frame& frame, Result* out) {
  assert(frame.layout == layout());
  out->searched = PlaceMap::Searched();
  out->ranked.clear();
  // A frame with too few detections is neither searched nor ranked.
  if (frame.string.length < places_.options().minDetections) return;
  out->searched = places_.Search(frame.string);
  // With rank 0 the ranking is skipped and out->ranked stays empty.
  if (rank_ == 0) return;
  places_.Rank(frame.string, rank_, &ranked_);
  for (const RankedPlace& r : ranked_) out->ranked.emplace_back(r.location, r.similarity);
}

}  // namespace placefinder
