/*
 * Carries one recognition run across its videos, writing one tab-separated line per frame and a
 * summary at the end. Open loads the truth file and opens the place map, then sets up the
 * evaluation, the threshold sweep, the recall ranking and the report for the outputs that were
 * asked for. The call order is BeginVideo, then Take for each frame, then EndVideo, for each
 * video, with VideoNotOpened in place of the three for a video that cannot be opened. Finish then
 * reports and writes the outputs, while Abandon gives up the map. A refused frame or a reported
 * problem stops the run, and later frames produce empty lines.
 */
#include "Run.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <utility>

#include "ImageBytes.h"
#include "OutputFile.h"
#include "PlaybackPosition.h"
#include "PrCurvePlot.h"

namespace placefinder {

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void AppendOptional(std::string& line, const std::optional<uint32_t>& value) {
  line += '\t';
  if (value) {
    line += std::to_string(*value);
  } else {
    line += '-';
  }
}

// The column top: "location:similarity" of each ranked place, best first,
// comma-separated; "-" for none. Replaces the line's newline.
void AppendTop(const std::vector<RankedPlace>& ranked, std::string& line) {
  // The line must end in a newline; that newline becomes the tab before this column, and a new one
  // is appended at the end.
  line.back() = '\t';
  if (ranked.empty()) line += '-';
  for (size_t i = 0; i < ranked.size(); ++i) {
    // Holds one comma, a 32-bit location, a colon and a six-decimal similarity.
    char text[48];
    std::snprintf(text, sizeof text, "%s%u:%.6f", i > 0 ? "," : "", ranked[i].location,
                  ranked[i].similarity);
    line += text;
  }
  line += '\n';
}

}  // namespace

void RunTally::Add(const RunTally& other) {
  frames += other.frames;
  recognised += other.recognised;
  recorded += other.recorded;
  blank += other.blank;
  held += other.held;
}

Run::Run(const RunOptions& options, Say say)
    : options_(options),
      say_(std::move(say)),
      startedAt_(std::time(nullptr)),
      start_(std::chrono::steady_clock::now()) {}

Run::~Run() = default;

Status Run::Open(const RunOptions& options, Say say, std::unique_ptr<Run>* out) {
  std::unique_ptr<Run> run(new Run(options, std::move(say)));
  if (!options.truth.empty()) {
    std::string error;
    // A truth file that cannot be read fails the run before any map is touched.
    if (!run->truth_.Load(options.truth, &error)) {
      return Status::Invalid("the truth file " + options.truth + " " + error);
    }
  }
  // The map is opened, locked and read in full before the first frame, so
  // that a map that cannot be used costs no work and stays as it was.
  const bool query = options.query();
  // A map exists even without a file, so a run with no file keeps its places in memory only.
  run->places_ = std::make_unique<PlaceMap>(options.recognition);
  if (!options.places.empty()) {
    PlaceMap::OpenOptions open;
    open.createIfMissing = !query;
    open.readOnly = query;
    open.requireThreshold = options.thresholdGiven;
    open.requireWidth = options.widthGiven;
    open.requireCells = options.cellsGiven;
    const Status opened = run->places_->Open(open, options.places);
    if (!opened.ok()) {
      // Only a setting mismatch is reworded; any other failure is returned as it is.
      if (opened.code() != Status::Code::kMismatch) return opened;
      // Which option asked for what the map does not have.
      const PlaceMap::Differs differs = run->places_->differs();
      // Width is the remaining case, so a Differs value other than threshold or cells is blamed on
      // the width option.
      const std::string& by = differs == PlaceMap::Differs::kThreshold ? options.thresholdBy
                              : differs == PlaceMap::Differs::kCells   ? options.cellsBy
                                                                       : options.widthBy;
      return Status::Mismatch(opened.message() + " (leave out " + by + " to use the map's)");
    }
  }
  if (!options.truth.empty()) {
    run->evaluation_.emplace(run->truth_);
    // Places already held by a loaded map count as seen before the first frame.
    run->evaluation_->MarkSeen(run->places_->origins());
  }
  // The report draws the sweep's curve when there is a truth.
  run->sweepAsked_ = !options.sweep.empty() || !options.plot.empty();
  if (run->sweepAsked_ || (!options.report.empty() && !options.truth.empty())) {
    // Every threshold starts from the map as it was loaded.
    run->sweep_.emplace(run->truth_, options.places.empty() ? nullptr : run->places_.get(),
                        options.recognition);
  }
  if (query && !options.truth.empty()) {
    // Recall over rankings is counted only for query runs with a truth.
    run->ranked_.emplace(run->truth_, run->places_->origins());
  }
  run->rank_ = RankOf(options);
  // A map file keeps the picture of each place it records, the report shows
  // them; a map that is only searched records none.
  run->pictures_ = (!options.places.empty() && !query) || !options.report.empty();
  if (!options.report.empty()) run->report_.emplace();
  *out = std::move(run);
  return Status::Ok();
}

size_t Run::RankOf(const RunOptions& options) {
  // The ranking the column shows, and at least the best place for recall@1.
  const bool recall = options.query() && !options.truth.empty();
  // For example, a query run with a truth and top 0 still ranks 1 place, so recall@1 can be
  // counted.
  return recall ? std::max<size_t>(options.top, 1) : options.top;
}

std::string Run::Header() const {
  std::string header =
      "video\tframe\tposition_ms\tdetections\truns\tlocation\tnew_location\tsimilarity\tids";
  if (options_.top > 0) header += "\ttop";
  return header + "\n";
}

void Run::BeginVideo(const std::string& video, double claimedFrames, double secondsSpent) {
  videoName_ = video;
  // A frame count that is below 1, implausibly large or NaN becomes 0, which turns off the
  // short-file check in EndVideo.
  claimed_ = claimedFrames >= 1 && claimedFrames < 1e12 ? static_cast<long long>(claimedFrames) : 0;
  video_ = RunTally();
  truePlaces_ = evaluation_ ? truth_.PlacesOf(video) : nullptr;
  // The clock is set back by the time already spent on this video, so its frame rate includes that
  // time.
  videoStart_ = std::chrono::steady_clock::now() -
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::max(0.0, secondsSpent)));
  if (report_) report_->BeginVideo(video);
}

void Run::VideoNotOpened(const std::string& video) {
  say_(options_.program + ": cannot open " + video + " as a video; going on without it");
  failed_ = true;
}

const std::string& Run::Take(const Frame& frame, LazyPicture& picture) {
  return TakeSearched(frame, picture, nullptr, nullptr);
}

const std::string& Run::Take(const Frame& frame, LazyPicture& picture,
                             const PlaceMap::Searched& searched,
                             const std::vector<std::pair<uint32_t, double>>& ranked) {
  assert(options_.query());
  return TakeSearched(frame, picture, &searched, &ranked);
}

const std::string& Run::TakeSearched(const Frame& frame, LazyPicture& picture,
                                     const PlaceMap::Searched* searched,
                                     const std::vector<std::pair<uint32_t, double>>* ranked) {
  line_.clear();
  // Once stopped, every frame yields an empty line and nothing is counted.
  if (stopped_) return line_;
  // Frame numbers are zero-based, because the count is raised only at the end.
  const long long number = video_.frames;
  // A query run passes the search made by a QuerySearch, and Recognise uses that search instead of
  // searching again.
  const Recognition found =
      searched != nullptr
          ? places_->Recognise(frame.string, frame.layout, videoName_, number, *searched)
          : places_->Recognise(frame.string, frame.layout, videoName_, number);
  if (found.refused) {
    // Nothing of the frame went into the map, and nothing of a later one
    // will: the run stops here.
    problem_ = "its string was made with " + frame.layout.DescribeWidth() + ", boxes counted " +
               frame.layout.DescribeCells() + ", but the map's with " + layout().DescribeWidth() +
               ", boxes counted " + layout().DescribeCells();
    stopped_ = true;
    return line_;
  }
  if (found.newLocation && pictures_ && picture.available()) {
    std::string why;
    // A thumbnail that cannot be set is ignored, and the frame is still counted.
    places_->SetThumbnail(*found.newLocation, picture.Jpeg(), &why);
  }
  line_ = videoName_;
  line_ += '\t';
  line_ += std::to_string(number);
  line_ += '\t';
  line_ += std::to_string(PositionMilliseconds(frame.positionMs));
  line_ += '\t';
  line_ += std::to_string(frame.detections);
  line_ += '\t';
  line_ += std::to_string(frame.string.RunCount());
  AppendOptional(line_, found.location);
  AppendOptional(line_, found.newLocation);
  line_ += '\t';
  if (found.similarity) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", *found.similarity);
    line_ += text;
  } else {
    line_ += '-';
  }
  line_ += '\t';
  const std::string& ids = frame.identifierLine;
  // The identifier line's last character is left out, so an empty line adds nothing.
  line_.append(ids, 0, ids.empty() ? 0 : ids.size() - 1);
  line_ += '\n';
  if (ranked != nullptr) {
    rankedPlaces_.clear();
    for (const auto& r : *ranked) {
      // Rankings from a QuerySearch carry no origin, so each location's origin is looked up in
      // this map.
      rankedPlaces_.push_back(RankedPlace{r.first, r.second, places_->origins().Find(r.first)});
    }
  } else if (rank_ > 0) {
    places_->Rank(frame.string, rank_, &rankedPlaces_);
  }
  if (options_.top > 0) AppendTop(rankedPlaces_, line_);

  // truePlaces_ is null without an evaluation; PlaceIn is then given null for every frame.
  const int32_t place = GroundTruth::PlaceIn(truePlaces_, number);
  if (ranked_) ranked_->Count(place, rankedPlaces_);
  bool falsePositive = false;
  if (evaluation_) {
    // A false positive is detected by the evaluation's fp count rising across this frame.
    const int64_t wrong = evaluation_->counts().fp;
    evaluation_->Count(place, found);
    falsePositive = evaluation_->counts().fp > wrong;
  }
  if (report_) report_->Count(found, number, picture, falsePositive);
  if (sweep_) sweep_->Count(frame.string, videoName_, number, place);
  if (found.location) ++video_.recognised;
  if (found.newLocation) ++video_.recorded;
  if (found.blank) ++video_.blank;
  if (found.held) ++video_.held;
  // The full-map warning is given only once per run.
  if (found.full && !full_) {
    full_ = true;
    say_(options_.program +
         ": every location index is in use; frames of new places are no longer recorded (from "
         "frame " +
         std::to_string(number) + " of " + videoName_ + " on)");
  }
  ++video_.frames;
  return line_;
}

namespace {

std::string TallyLine(const std::string& program, const std::string& what, const RunTally& tally,
                      double seconds) {
  // Rate 0 is shown when no time has passed, rather than a division by zero.
  char text[256];
  std::snprintf(text, sizeof text,
                ": %lld frames, %lld locations recorded, %lld frames recognised, %.1f frames per "
                "second",
                tally.frames, tally.recorded, tally.recognised,
                seconds > 0 ? tally.frames / seconds : 0.0);
  return program + ": " + what + text;
}

}  // namespace

void Run::EndVideo(const std::string& reported) {
  const long long frames = video_.frames;
  // A refusal recorded by TakeSearched takes precedence over the caller's reported problem.
  const std::string problem = problem_.empty() ? reported : problem_;
  problem_.clear();
  if (!problem.empty()) {
    say_(options_.program + ": cannot process frame " + std::to_string(frames) + " of " +
         videoName_ + ": " + problem);
    failed_ = true;
    // A reported problem also stops the run, so later videos produce no lines.
    stopped_ = true;
  } else if (frames == 0) {
    say_(options_.program + ": no frame could be read from " + videoName_ +
         "; going on without it");
    failed_ = true;
  } else if (frames < claimed_ && (options_.frames < 0 || frames < options_.frames)) {
    // A file cut short or damaged ends early without an error from the
    // decoder; its header still tells how many frames it was meant to hold.
    say_(options_.program + ": " + videoName_ + ": " + std::to_string(frames) +
         " frames could be decoded of the " + std::to_string(claimed_) + " its header claims");
  }
  if (frames > 0) say_(TallyLine(options_.program, videoName_, video_, SecondsSince(videoStart_)));
  total_.Add(video_);
  video_ = RunTally();
}

int Run::Finish() {
  say_(TallyLine(options_.program, "total", total_, SecondsSince(start_)));
  if (total_.blank > 0 || total_.held > 0) {
    say_(options_.program + ": " + std::to_string(total_.blank) +
         " frames with too few detections, " + std::to_string(total_.held) +
         " frames held for agreement");
  }
  if (evaluation_) {
    say_("evaluation: " + evaluation_->counts().Line());
    if (sweep_ && sweepAsked_) {
      double recall = 0;
      double at = 0;
      if (RecallAtFullPrecision(*sweep_, &recall, &at)) {
        char text[32];
        std::snprintf(text, sizeof text, " (threshold %.2f)", at);
        say_("recall at 100% precision: " + FormatRatio(recall) + text);
      } else {
        say_("recall at 100% precision: none (no threshold reaches 100% precision)");
      }
    }
  }
  // Recall is reported up to rank top, and at least at rank 1.
  if (ranked_) say_(ranked_->Line(std::max<size_t>(options_.top, 1)));

  // The map first: whatever happens to the other outputs, what the run
  // learnt is kept.
  int status = failed_ || full_ ? 1 : 0;
  const std::string& file = options_.places;
  // A query run never saves its map.
  if (options_.query()) {
    say_(options_.program + ": the place map " + file + " was only searched (" +
         std::to_string(places_->size()) + " places)");
  } else if (!file.empty()) {
    std::string error;
    if (places_->Save(&error)) {
      say_(options_.program + ": the place map " + file + " holds " +
           std::to_string(places_->size()) + " places (" + std::to_string(places_->loadedPlaces()) +
           " loaded), location counter " + std::to_string(places_->locationCounter()));
    } else {
      say_(options_.program + ": the place map " + file + " " + error +
           "; the map itself is left as it was");
      status = 1;
    }
  }

  // Each output is written whole or not at all: a failed write leaves what
  // the name held before.
  auto write = [&](const char* what, const std::string& path, const std::string& bytes) {
    std::string error;
    if (!ReplaceFile(path, bytes, &error)) {
      say_(options_.program + ": " + what + " " + path + " " + error);
      status = 1;
    }
  };
  if (sweep_ && sweepAsked_) {
    if (!options_.sweep.empty()) write("the sweep", options_.sweep, SweepTable(*sweep_));
    if (!options_.plot.empty()) {
      std::string png;
      try {
        png = PngBytes(PrCurvePlot::Draw(sweep_->Points(), places_->threshold(),
                                         "precision-recall, thresholds 0.30-0.99"));
      } catch (const cv::Exception&) {
        // A drawing error is treated like an empty image and reported as a plot that cannot be
        // drawn.
        png.clear();
      }
      if (png.empty()) {
        say_(options_.program + ": the plot " + options_.plot + " cannot be drawn");
        status = 1;
      } else {
        write("the plot", options_.plot, png);
      }
    }
  }
  if (report_) {
    RunSummary summary;
    summary.commandLine = options_.commandLine;
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&startedAt_));
    summary.startedAt = when;
    summary.seconds = SecondsSince(start_);
    summary.frames = total_.frames;
    summary.recorded = total_.recorded;
    summary.recognised = total_.recognised;
    summary.threshold = places_->threshold();
    summary.width = places_->width();
    summary.cells = places_->cells();
    summary.placesFile = options_.places;
    if (evaluation_) summary.evaluation = evaluation_->counts().Line();
    if (sweep_) summary.curve = sweep_->Points();
    write("the report", options_.report, report_->Page(*places_, summary));
  }
  return status;
}

void Run::Abandon() {
  if (options_.places.empty()) return;
  // Read before Release, so that only a file this run created is removed and an existing map stays
  // on disk.
  const bool created = places_->created();
  places_->Release();
  if (created) unlink(options_.places.c_str());
}

}  // namespace placefinder
