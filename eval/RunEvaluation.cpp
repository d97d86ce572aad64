/*
 * Turns what a place map did with each frame into evaluation counts by looking places up in the
 * ground truth. RunEvaluation judges one run by mapping a found entry's origin (the video and
 * frame that recorded it) to its true place. ThresholdSweep keeps one map and one RunEvaluation
 * per threshold and feeds every frame to all of them. RankedRecall scores ranked candidate lists,
 * and SweepRow formats one table row. When a map starts from stored entries, MarkSeen must run
 * before any frame is counted.
 */
#include "RunEvaluation.h"

#include <cstdio>
#include <limits>
#include <utility>

namespace placefinder {

void RunEvaluation::MarkSeen(const PlaceOrigins& stored) {
  // Each stored origin's place (-1 for an origin outside the ground truth) is passed on as seen,
  // so a later frame there counts as a revisit.
  stored.ForEach([&](uint32_t, const PlaceOrigin& origin) {
    evaluation_.MarkSeen(truth_.PlaceOf(origin.video, origin.frame));
  });
}

void RunEvaluation::Count(int32_t place, const Recognition& recognition) {
  // Frames outside the ground truth are not counted at all.
  if (place < 0) return;
  // A frame neither stored nor marked full goes to CountUnstored, which the tests show counts it
  // against seen places without making its place seen.
  if (!recognition.stored() && !recognition.full) {
    evaluation_.CountUnstored(place);
    return;
  }
  // Stays -1 when there is no origin or when the origin's frame has no place.
  int32_t originPlace = -1;
  if (recognition.origin != nullptr) {
    originPlace = truth_.PlaceOf(recognition.origin->video, recognition.origin->frame);
  }
  evaluation_.Count(place, recognition.location.has_value(), originPlace);
}

std::vector<double> ThresholdSweep::Thresholds() {
  std::vector<double> thresholds;
  // Dividing the integer k keeps each threshold the nearest double to k/100, with no accumulated
  // step error.
  for (int k = 30; k <= 99; ++k) thresholds.push_back(k / 100.0);
  return thresholds;
}

ThresholdSweep::ThresholdSweep(const GroundTruth& truth, const PlaceMap* start,
                               const RecognitionOptions& options) {
  // The lanes read one copy of the loaded map, which nothing changes, until
  // each records a place of its own.
  if (start != nullptr) start_ = start->WithThreshold(start->threshold());
  // Each lane gets its own map: one sharing the start map's copy, or a new map from the options
  // with its threshold replaced. Each also gets its own evaluation, marked with the start map's
  // places.
  for (double threshold : Thresholds()) {
    RecognitionOptions own = options;
    own.threshold = threshold;
    auto map =
        start_ != nullptr ? PlaceMap::Sharing(*start_, threshold) : std::make_unique<PlaceMap>(own);
    lanes_.push_back(std::make_unique<Lane>(std::move(map), truth));
    if (start != nullptr) lanes_.back()->evaluation.MarkSeen(start->origins());
  }
}

void ThresholdSweep::Count(const iMarkrun<int16_t>& frameString, const std::string& video,
                           int64_t frame, int32_t place) {
  // Every lane sees each frame in the same order. Each Recognise may record into that lane's map
  // alone, so the lanes drift apart.
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    lane->evaluation.Count(place, lane->map->Recognise(frameString, video, frame));
  }
}

std::vector<PrPoint> ThresholdSweep::Points() const {
  std::vector<PrPoint> points;
  for (size_t i = 0; i < size(); ++i) {
    const EvaluationCounts& c = counts(i);
    // The point order (threshold, precision, recall) is the one the plot reads.
    points.push_back({threshold(i), c.Precision(), c.Recall()});
  }
  return points;
}

RankedRecall::RankedRecall(const GroundTruth& truth, const PlaceOrigins& stored) : truth_(truth) {
  stored.ForEach([&](uint32_t, const PlaceOrigin& origin) {
    const int32_t place = truth_.PlaceOf(origin.video, origin.frame);
    if (place < 0) return;
    // held_ is indexed by place and grows to the largest held place + 1.
    if (static_cast<size_t>(place) >= held_.size()) held_.resize(place + 1, false);
    held_[place] = true;
  });
}

void RankedRecall::Count(int32_t place, const std::vector<RankedPlace>& ranked) {
  // A frame whose place no stored origin shows cannot be found, so it does not count.
  if (place < 0 || static_cast<size_t>(place) >= held_.size() || !held_[place]) return;
  ++counted_;
  // Only the first matching rank counts. With ranks 1, 5 and 10, a match at i = 1 adds to the
  // ranks 5 and 10 only.
  for (size_t i = 0; i < ranked.size(); ++i) {
    const PlaceOrigin* origin = ranked[i].origin;
    if (origin == nullptr || truth_.PlaceOf(origin->video, origin->frame) != place) continue;
    // Found at rank i + 1, so within every rank from there on.
    for (size_t r = 0; r < kRankCount; ++r) {
      if (i < kRanks[r]) ++found_[r];
    }
    return;
  }
}

double RankedRecall::Recall(size_t rank) const {
  // nan when no frame was counted, rather than a division by zero.
  return counted_ == 0 ? std::numeric_limits<double>::quiet_NaN()
                       : static_cast<double>(found_[rank]) / static_cast<double>(counted_);
}

std::string RankedRecall::Line(size_t k) const {
  std::string line;
  for (size_t r = 0; r < kRankCount; ++r) {
    // The first rank is always printed; later ranks only while they are no greater than k.
    if (r > 0 && kRanks[r] > k) break;
    if (r > 0) line += ' ';
    line += "recall@" + std::to_string(kRanks[r]) + ": " + FormatRatio(Recall(r));
  }
  return line;
}

std::string SweepRow(double threshold, const EvaluationCounts& c) {
  char head[128];
  // The threshold is printed with two decimals and the counts through long long, so every row has
  // one format whatever the counts' type.
  std::snprintf(head, sizeof head, "%.2f\t%lld\t%lld\t%lld\t%lld\t", threshold,
                static_cast<long long>(c.tp), static_cast<long long>(c.fp),
                static_cast<long long>(c.fn), static_cast<long long>(c.tn));
  return head + FormatRatio(c.Precision()) + '\t' + FormatRatio(c.Recall()) + '\t' +
         FormatRatio(c.F1()) + '\n';
}

}  // namespace placefinder
