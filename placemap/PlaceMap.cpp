/*
 * Implements PlaceMap: recognising frame strings against stored places, recording new ones,
 * copying or sharing places between maps, and loading and saving them through PlaceMapFile. Every
 * Recognise() overload ends in RecogniseWith(), which searches, or takes a search handed in, then
 * applies the follow rule, then the consistent streak, and otherwise records the string through
 * catalog_ and origins_. Reads go to shared_'s places while it is set, and a map's first recorded
 * place copies them in. Restore() is the one path that replaces the places; it keeps the heap
 * collection the catalog refers to and clears the node caches. Save() and SaveAs() need a file
 * that Open() or the call itself opened, and both release it.
 */
#include "PlaceMap.h"

#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "PlaceMapFile.h"
#include "Thumbnail.h"

namespace placefinder {

namespace {

// What --precise chooses (README: "Recognition options"): on the revisit
// benchmark, frames 400 pixels wide with their boxes counted over a 6 x 6
// grid, the best match at 0.63 (the middle of the thresholds from 0.62 to 0.64
// that tie) and a frame that follows its place at 0.55
// gave the highest recall at full precision; a frame without a box carries no
// place.
constexpr double kPreciseThreshold = 0.63;
constexpr int32_t kPreciseMinDetections = 1;
constexpr int32_t kPreciseWidth = 400;
constexpr int32_t kPreciseCells = 6;
constexpr double kPreciseFollow = 0.55;

}  // namespace

// Fields not set here keep their defaults, so consistent stays 1 and query stays false.
RecognitionOptions RecognitionOptions::Precise() {
  RecognitionOptions options;
  options.threshold = kPreciseThreshold;
  options.best = true;
  options.minDetections = kPreciseMinDetections;
  options.width = kPreciseWidth;
  options.cells = kPreciseCells;
  options.follow = kPreciseFollow;
  return options;
}

// Only threshold is given; every other option keeps its default.
PlaceMap::PlaceMap(double threshold) : PlaceMap(RecognitionOptions{threshold}) {}

// catalog_ is built on *strings_, which works because strings_ is declared before catalog_ in the
// class.
PlaceMap::PlaceMap(const RecognitionOptions& options)
    : options_(options), strings_(std::make_unique<Strings>()), catalog_(*strings_) {
  assert(options.threshold >= 0 && options.threshold <= 1);
  assert(options.follow >= 0 && options.follow <= 1);
  assert(options.consistent >= 1);
  assert(options.cells >= 1 && options.cells <= StringLayout::kMaxCells && options.width >= 0);
}

PlaceMap::~PlaceMap() = default;

bool PlaceMap::created() const { return file_ != nullptr && file_->created(); }

Recognition PlaceMap::Recognise(const iMarkrun<int16_t>& frameString, const StringLayout& made,
                                const std::string& video, int64_t frame) {
  // A refused string returns before RecogniseWith(), so the streak and follow state stay as they
  // were.
  if (made != options_.layout()) {
    Recognition result;
    result.refused = true;
    return result;
  }
  return Recognise(frameString, video, frame);
}

Recognition PlaceMap::Recognise(const iMarkrun<int16_t>& frameString, const StringLayout& made,
                                const std::string& video, int64_t frame, const Searched& searched) {
  // A handed-in search is resolved through EntryOf(), whose cache is built once, so it holds only
  // for a map that never records.
  assert(options_.query);
  if (made != options_.layout()) {
    Recognition result;
    result.refused = true;
    return result;
  }
  return RecogniseWith(frameString, video, frame, &searched);
}

Recognition PlaceMap::Recognise(const iMarkrun<int16_t>& frameString, const std::string& video,
                                int64_t frame) {
  return RecogniseWith(frameString, video, frame, nullptr);
}

PlaceMap::Searched PlaceMap::Search(const iMarkrun<int16_t>& frameString) {
  Searched out;
  const PlaceMap& places = shared_ != nullptr ? *shared_ : *this;
  const uint32_t* found;
  if (options_.best) {
    found = places.catalog_.FindBest(frameString, options_.threshold, &out.similarity);
  } else {
    found = places.catalog_.Find(frameString, options_.threshold);
    if (found != nullptr) {
      out.similarity = Similarity(places.strings_->entries->current->value.key, frameString);
    }
  }
  if (found != nullptr) {
    out.found = true;
    out.location = *found;
  }
  return out;
}

const iListNode<PlaceMap::Strings::Entry>* PlaceMap::EntryOf(uint32_t location) {
  // The cache is filled on first use and emptied only by Restore(); emplace keeps the first entry
  // when a location index occurs twice.
  if (entries_.empty()) {
    for (const auto* node = strings().entries->head; node != nullptr; node = node->next) {
      entries_.emplace(node->value.data, node);
    }
  }
  const auto it = entries_.find(location);
  return it != entries_.end() ? it->second : nullptr;
}

Recognition PlaceMap::RecogniseWith(const iMarkrun<int16_t>& frameString, const std::string& video,
                                    int64_t frame, const Searched* searched) {
  Recognition result;
  // The follow state is taken and cleared first, so a frame that goes into no place (blank, held
  // or unmatched) leaves nothing for the next frame to follow.
  const iListNode<Strings::Entry>* followed = followNode_;
  followNode_ = nullptr;  // set again below when this frame goes into a place
  if (frameString.length < options_.minDetections) {
    result.blank = true;
    EndStreak();
    return result;
  }
  const PlaceMap& places = shared_ != nullptr ? *shared_ : *this;
  const uint32_t* found = nullptr;
  double similarity = 0;
  const iListNode<Strings::Entry>* accepted = nullptr;
  Searched here;
  if (searched != nullptr) {
    // A handed-in search that found nothing leaves accepted null, so only the follow rule or
    // recording can apply.
    accepted = searched->found ? EntryOf(searched->location) : nullptr;
  } else {
    // The search leaves the collection's cursor on the entry it found.
    here = Search(frameString);
    if (here.found) accepted = places.strings_->entries->current;
    searched = &here;
  }
  if (accepted != nullptr) {
    found = &accepted->value.data;
    similarity = searched->similarity;
  }
  // The entry must still hold the same place and be one frame earlier in the same video. For
  // example, after frame 41 went into place 7, frame 42 whose similarity to place 7's string is
  // 0.58 is accepted under Precise (follow 0.55).
  if (found == nullptr && options_.follow > 0 && followed != nullptr &&
      followed->value.data == followPlace_ && followFrame_ + 1 == frame && followVideo_ == video) {
    const double s = Similarity(followed->value.key, frameString);
    if (s >= options_.follow) {
      found = &followed->value.data;
      similarity = s;
      accepted = followed;
    }
  }
  if (found != nullptr) {
    if (options_.consistent > 1) {
      // With consistent 3, frames 10 and 11 of place 5 are held (streak 1, 2) and frame 12 is
      // accepted (streak 3). Frame 14 has a gap before it, so the streak restarts at 1.
      const bool goesOn = streak_ > 0 && streakPlace_ == *found && streakFrame_ + 1 == frame &&
                          streakVideo_ == video;
      streak_ = goesOn ? streak_ + 1 : 1;
      streakPlace_ = *found;
      streakFrame_ = frame;
      // The video is copied only when it changed.
      if (!goesOn && streakVideo_ != video) streakVideo_ = video;
      if (streak_ < options_.consistent) {
        result.held = true;
        return result;
      }
    }
    result.location = *found;
    result.similarity = similarity;
    // The origin points into the places that were searched, so it is valid only until the next
    // call.
    result.origin = places.origins_.Find(*found);
    Follow(accepted, video, frame);
    return result;
  }
  EndStreak();
  // A query map returns a result with no location and no flag set.
  if (options_.query) return result;
  // A counter past kLastLocation means every index from 0 to kLastLocation has been handed out.
  if (counter_ > kLastLocation) {
    result.full = true;
    return result;
  }
  if (shared_ != nullptr) {
    // The first place of its own: from now on this map keeps its places.
    const PlaceMap& base = *shared_;
    // shared_ is cleared before copying so that strings() and origins() read this map's own places
    // from here on. Restore() inside CopyPlaces() also empties the entry cache.
    shared_ = nullptr;
    CopyPlaces(base);
  }
  // Add() returns the new entry, so the next frame can follow the place it just recorded. The
  // origin is stored under the same index.
  Follow(catalog_.Add(frameString, counter_), video, frame);
  origins_.Record(counter_, video, frame);
  result.newLocation = counter_;
  ++counter_;
  changed_ = true;
  return result;
}

void PlaceMap::EndStreak() { streak_ = 0; }

void PlaceMap::Follow(const iListNode<Strings::Entry>* node, const std::string& video,
                      int64_t frame) {
  // With follow off, followNode_ stays null and no entry is kept.
  if (options_.follow <= 0) return;
  followNode_ = node;
  followPlace_ = node->value.data;
  followFrame_ = frame;
  if (followVideo_ != video) followVideo_ = video;
}

bool PlaceMap::SetThumbnail(uint32_t location, std::string jpeg, std::string* why) {
  if (!CheckThumbnail(jpeg.data(), jpeg.size(), why)) return false;
  // A map that still reads another's places has recorded nothing itself.
  if (shared_ != nullptr ||
      !origins_.SetThumbnail(location, std::make_shared<const std::string>(std::move(jpeg)))) {
    *why = "the location " + std::to_string(location) + " was not recorded by this map";
    return false;
  }
  return true;
}

void PlaceMap::Rank(const iMarkrun<int16_t>& frameString, size_t k, std::vector<RankedPlace>* out) {
  // out is cleared first, so a frame with too few detections gives an empty list. ranked_ is
  // reused as scratch across calls.
  out->clear();
  if (frameString.length < options_.minDetections) return;
  const PlaceMap& places = shared_ != nullptr ? *shared_ : *this;
  places.catalog_.Rank(frameString, k, &ranked_);
  for (const auto& r : ranked_) {
    out->push_back(RankedPlace{r.data, r.similarity, places.origins_.Find(r.data)});
  }
}

std::unique_ptr<PlaceMap> PlaceMap::WithThreshold(double threshold) const {
  RecognitionOptions options = options_;
  options.threshold = threshold;
  auto map = std::make_unique<PlaceMap>(options);
  // A deep copy of the places. The streak and follow state and the file are not carried over.
  map->CopyPlaces(*this);
  map->loaded_ = loaded_;
  return map;
}

std::unique_ptr<PlaceMap> PlaceMap::Sharing(const PlaceMap& base, double threshold) {
  RecognitionOptions options = base.options_;
  options.threshold = threshold;
  auto map = std::make_unique<PlaceMap>(options);
  // The new map points at base's own source, so a map made from a sharing map reads the first map
  // and no chain forms.
  map->shared_ = base.shared_ != nullptr ? base.shared_ : &base;
  // The counter is copied so that indices recorded later continue after base's.
  map->counter_ = base.counter_;
  map->loaded_ = base.loaded_;
  return map;
}

// The copy is made in two passes. The first copies the entries in order and maps each old node to
// its copy. The second rebuilds the index with the same keys and links each copied entry back to
// its index node.
void PlaceMap::CopyPlaces(const PlaceMap& from) {
  followNode_ = nullptr;
  const Strings& strings = from.strings();
  auto copy = std::make_unique<Strings>();
  using Node = iListNode<Strings::Entry>;
  std::unordered_map<const Node*, Node*> copies;
  copies.reserve(static_cast<size_t>(strings.entries->count));
  for (const Node* node = strings.entries->head; node != nullptr; node = node->next) {
    copies[node] =
        copy->entries->AddTail(Strings::Entry{node->value.key, node->value.data, nullptr});
  }
  for (const auto* node = strings.index->head; node != nullptr; node = node->next) {
    // at() throws std::out_of_range if an index entry names an entry that is not in the list.
    Node* element = copies.at(node->value.element);
    element->value.indexNode = copy->index->AddTail(Strings::IndexEntry{node->value.key, element});
  }
  copy->minKey = strings.minKey;
  copy->maxKey = strings.maxKey;
  Restore(std::move(copy), from.counter_, from.origins());
}

void PlaceMap::Restore(std::unique_ptr<Strings> strings, uint32_t counter, PlaceOrigins origins) {
  // The map keeps its collection object, which the catalog refers to, and
  // takes the restored contents.
  strings_->Swap(*strings);
  // The old contents were swapped into `strings` and are destroyed on return. The catalog is
  // rebuilt, and the cached nodes are dropped because they pointed into those contents.
  catalog_.Rebuild();
  entries_.clear();
  followNode_ = nullptr;
  counter_ = counter;
  origins_ = std::move(origins);
}

Status PlaceMap::Open(const OpenOptions& options, const std::string& path) {
  const std::string name = "the place map " + path;
  // Reset first, so an earlier mismatch is not reported after this open.
  differs_ = Differs::kNothing;
  struct stat info;
  // Existence is checked only when the file may not be created. A lstat error other than ENOENT is
  // left to the open to report.
  if ((!options.createIfMissing || options.readOnly) && lstat(path.c_str(), &info) != 0 &&
      errno == ENOENT) {
    return Status::NotFound(name + " does not exist");
  }
  auto file = std::make_unique<PlaceMapFile>();
  PlaceMapContents contents;
  std::string error;
  const bool opened = options.readOnly ? file->OpenForReading(path, &error)
                                       : file->Open(path, options_.threshold, &error);
  // On any failure the map is untouched, and the local file object is destroyed on return.
  if (!opened || !file->Load(&contents, &error)) {
    return Status::Failed(name + " " + error);
  }
  // The thresholds are compared exactly, as doubles.
  if (options.requireThreshold && contents.threshold != options_.threshold) {
    fileThreshold_ = contents.threshold;
    differs_ = Differs::kThreshold;
    char text[96];
    std::snprintf(text, sizeof text, " was made with the threshold %g, not %g", contents.threshold,
                  options_.threshold);
    return Status::Mismatch(name + text);
  }
  // A map this run created holds no string yet, so it takes the run's layout.
  StringLayout layout = options_.layout();
  if (!file->created()) {
    const StringLayout stored{contents.width, contents.cells};
    if (options.requireWidth && stored.width != layout.width) {
      fileLayout_ = stored;
      differs_ = Differs::kWidth;
      return Status::Mismatch(name + " was made with " + stored.DescribeWidth() + ", not " +
                              (layout.width == 0 ? std::string("as they came")
                                                 : std::to_string(layout.width) + " pixels wide"));
    }
    if (options.requireCells && stored.cells != layout.cells) {
      fileLayout_ = stored;
      differs_ = Differs::kCells;
      return Status::Mismatch(name + " was made with boxes counted " + stored.DescribeCells() +
                              ", not " + layout.DescribeCells());
    }
    // Settings that are not required are taken from an existing file.
    layout = stored;
  }
  options_.width = layout.width;
  options_.cells = layout.cells;
  options_.threshold = contents.threshold;
  loaded_ = static_cast<size_t>(contents.strings->entries->count);
  changed_ = false;
  Restore(std::move(contents.strings), contents.locationCounter, std::move(contents.origins));
  // In read-only mode the file object is destroyed on return, so nothing stays open, and path_ is
  // left empty.
  if (options.readOnly) {
    path_.clear();
    return Status::Ok();
  }
  file_ = std::move(file);
  path_ = path;
  return Status::Ok();
}

void PlaceMap::Release() {
  file_.reset();
  path_.clear();
}

bool PlaceMap::Save(std::string* error) {
  if (file_ == nullptr) {
    *error = "is not open";
    return false;
  }
  // A newly created file is always written, even when empty, so that it records the threshold and
  // layout. Every path releases file_, so a second Save() fails with "is not open".
  if (!changed_ && !file_->created()) {
    // Nothing to write: the file already holds exactly this map.
    file_.reset();
    path_.clear();
    return true;
  }
  // The width and grid are handed to the file before it writes.
  file_->SetWidth(options_.width);
  file_->SetCells(options_.cells);
  const bool saved = file_->Save(*strings_, counter_, options_.threshold, origins_, error);
  // changed_ is cleared only on success.
  if (saved) changed_ = false;
  file_.reset();
  path_.clear();
  return saved;
}

bool PlaceMap::SaveAs(const std::string& path, std::string* error) {
  // A local file, separate from file_, released when it goes out of scope. A sharing map writes
  // its base's places, through strings() and origins().
  PlaceMapFile file;
  if (!file.Open(path, options_.threshold, error)) return false;
  file.SetWidth(options_.width);
  file.SetCells(options_.cells);
  return file.Save(strings(), counter_, options_.threshold, origins(), error);
}

}  // namespace placefinder
