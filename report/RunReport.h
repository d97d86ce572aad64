// RunReport: Placetrace's report page, one self-contained HTML file that
// shows a person what a run found: the run, a timeline per video coloured by
// place, every place of the map with its picture, with a ground truth the
// evaluation, its precision-recall curve and the false positives side by
// side, and a sample of the matches side by side.
//
// The page needs nothing but itself: pictures are data: URIs, the style is
// inline and nothing runs. It stays small for a run of any length:
//   - a timeline is one image of at most kTimelineColumns columns; past that
//     many frames each column stands for a group of consecutive frames and
//     takes the colour of the place most of them show;
//   - a timeline is as wide as the page at most: a narrower window squeezes
//     it rather than scroll;
//   - each place's picture is in the page once (a style class), however often
//     it is shown; at most kMaxPlacePictures places (the most recognised) are
//     shown with their pictures, and as many of the places this run no longer
//     finds in the map; of the others at most kMaxListedPlaces are listed in
//     a table (the places this run recorded or recognised first, the most
//     recognised first, then the map's others by index), and a line counts
//     the rest;
//   - a video's or file's name longer than kMaxNameShown bytes is shown by
//     its start and end around an ellipsis, the whole name (up to
//     kMaxNameInTitle bytes, a path's longest) in the title a pointer shows;
//   - of the recognised frames only the kSample least similar matches keep a
//     picture, and of the false positives the kSample least similar; a frame
//     gets a picture only when it enters a sample.
// Whatever the map holds, the page shows at most about 900 places and 1,000
// names: 100,000 places make a page of under 1 MB (0.33 MB), and 20,000
// places each from a video of its own 2 kB name one of under 3 MB (1.9 MB),
// under 5 MB (4 MB) when the names are full of characters that need escaping
// (RunReport_test measures these).
//
// The colour of a place is a fixed function of its location index
// (PlaceColour), the same everywhere on the page and in every run.
//
// Not thread-safe; fed on the thread that recognises, in frame order.

#ifndef REPORT_RUNREPORT_H_
#define REPORT_RUNREPORT_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FramePicture.h"
#include "PlaceMap.h"
#include "PrCurvePlot.h"

namespace placefinder {

// The colour of location `location` as red, green, blue: hues a golden ratio
// of the circle apart, so that indices close together look different.
cv::Vec3b PlaceColour(uint32_t location);

// What the page says about the run as a whole.
struct RunSummary {
  std::string commandLine;  // the program's arguments, as given
  std::string startedAt;    // local time, "2026-12-10 15:26:20"
  double seconds = 0;       // the run's wall time
  long long frames = 0;
  long long recorded = 0;
  long long recognised = 0;
  double threshold = 0;
  int32_t width = 0;
  int32_t cells = 1;       // the grid the boxes were counted over
  std::string placesFile;  // empty: no map file
  // With a ground truth: the evaluation line and the sweep's curve.
  std::string evaluation;
  std::vector<PrPoint> curve;
};

class RunReport {
 public:
  static constexpr size_t kSample = 48;
  static constexpr int kTimelineColumns = 1000;
  static constexpr int kTimelineHeight = 28;
  static constexpr size_t kMaxPlacePictures = 200;
  static constexpr size_t kMaxListedPlaces = 500;
  static constexpr size_t kMaxNameShown = 80;
  static constexpr size_t kMaxNameInTitle = 4096;

  // The frames that follow are of `video`.
  void BeginVideo(const std::string& video);
  // Counts frame `frame` of the current video with what it was recognised or
  // recorded as; `picture` is the frame's, encoded only if the frame enters
  // a sample. `falsePositive`: the truth says the match is wrong.
  void Count(const Recognition& found, int64_t frame, LazyPicture& picture, bool falsePositive);

  // The whole page, with the places `places` holds at the end of the run.
  std::string Page(const PlaceMap& places, const RunSummary& summary) const;

 private:
  struct Match {
    double similarity;
    int64_t order;  // the frame's place in the run: of equal similarities the earlier stays
    size_t video;
    int64_t frame;
    uint32_t location;
    std::string jpeg;
  };
  struct Video {
    std::string name;
    std::vector<int64_t> places;  // by frame: the place recognised or recorded, -1 none
  };
  // Keeps the kSample least similar matches, a max-heap by (similarity, order).
  struct Sample {
    std::vector<Match> heap;
    long long seen = 0;
    bool Wants(double similarity) const;
    void Add(Match match);
    std::vector<Match> Sorted() const;  // least similar first
  };

  struct Shown;

  std::string TimelinePng(const Video& video) const;
  // How often the run recognised place `location`.
  long long RecognisedAs(uint32_t location) const;
  Shown ChooseShown(const PlaceMap& places) const;
  // The page's sections, in page order, each appended to `page`. The style
  // holds the pictures of the places shown, which it notes in `shown`.
  void AppendStyle(const PlaceMap& places, Shown* shown, std::string* page) const;
  void AppendRun(const Shown& shown, const RunSummary& summary, std::string* page) const;
  void AppendTimelines(std::string* page) const;
  void AppendPlaces(const PlaceMap& places, const Shown& shown, std::string* page) const;
  void AppendEvaluation(const RunSummary& summary, std::string* page) const;
  void AppendSamples(const Shown& shown, const RunSummary& summary, std::string* page) const;
  void AppendPairs(const Sample& sample, bool wrong, const Shown& shown, std::string* page) const;

  std::vector<Video> videos_;
  std::unordered_map<uint32_t, long long> recognisedAs_;
  Sample matches_;
  Sample falsePositives_;
  int64_t order_ = 0;
};

}  // namespace placefinder

#endif  // REPORT_RUNREPORT_H_
