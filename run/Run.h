// Run: one run of the place recognition over videos, whichever program
// drives it (Placetrace, the Python module, placefinder.cluster): the map it
// opens, the table line of every frame, the tallies and summary lines, the
// evaluation against a ground truth, the pictures and the report, and the
// map saved at the end. The caller decodes and analyzes the frames (in this
// process or elsewhere) and hands them over in order; one run gives the same
// bytes whoever analyzed them.
//
//   std::unique_ptr<Run> run;
//   Status s = Run::Open(options, say, &run);      // the truth, the map
//   analyzer.SetLayout(run->layout());             // the map decides
//   out << run->Header();
//   for each video:
//     run->BeginVideo(name, claimedFrames)         // or VideoNotOpened(name)
//     for each frame: out << run->Take(frame, picture);
//     run->EndVideo(problem);
//   int status = run->Finish();                    // outputs, the map saved
//
// Messages (a line each, without its newline, each starting with the
// program's name where it names no file of its own) go to `say` as they
// arise; the table's lines are returned to the caller.
//
// Not thread-safe: frames come one at a time, in order.

#ifndef RUN_RUN_H_
#define RUN_RUN_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FramePicture.h"
#include "GroundTruth.h"
#include "PlaceMap.h"
#include "RunEvaluation.h"
#include "RunOptions.h"
#include "RunReport.h"
#include "Status.h"
#include "StringLayout.h"
#include "iMarkrun.h"

namespace placefinder {

// The counts of one video or of the whole run.
struct RunTally {
  long long frames = 0;
  long long recognised = 0;
  long long recorded = 0;
  long long blank = 0;  // too few detections
  long long held = 0;   // a match not yet confirmed

  void Add(const RunTally& other);
};

class Run {
 public:
  using Say = std::function<void(const std::string& line)>;

  // What the analysis of one frame gave, wherever it ran.
  struct Frame {
    const iMarkrun<int16_t>& string;
    StringLayout layout;  // what the string was made with
    int32_t detections;
    const std::string& identifierLine;  // "%4.4X " a label, as AnalyzedFrame has it
    double positionMs;
  };

  // Opens what the run reads before its first frame: the ground truth and
  // the place map (locked and read whole, or only read for a query), so that
  // a run that cannot be done costs no work and changes nothing. The status's
  // message names the file and what is wrong. REQUIRES: options.Check() ok.
  static Status Open(const RunOptions& options, Say say, std::unique_ptr<Run>* run);
  ~Run();

  // How every frame must be analyzed: the map's width and grid.
  StringLayout layout() const { return places_->layout(); }
  // Whether Take() wants the frames' pictures (a map file or the report
  // keeps some); without them none is made.
  bool wantsPictures() const { return pictures_; }
  // The table's first line, with its newline.
  std::string Header() const;
  const RunOptions& options() const { return options_; }
  const PlaceMap& places() const { return *places_; }

  // The frames that follow are of `video`, whose header claims
  // `claimedFrames` frames (0 or less: it does not say). `secondsSpent`:
  // the time already spent on the video before this call (opening it,
  // waiting for its first frames), which its frame rate counts.
  void BeginVideo(const std::string& video, double claimedFrames, double secondsSpent = 0);
  // `video` cannot be opened: the run goes on without it.
  void VideoNotOpened(const std::string& video);
  // Recognises the next frame of the current video and returns its line,
  // with its newline (valid until the next call). A frame whose string was
  // made with another layout than layout() is refused and stops the run
  // (stopped(); EndVideo() says why): nothing of it reaches the map. Once
  // the run has stopped, the line is empty.
  const std::string& Take(const Frame& frame, LazyPicture& picture);
  // The same for a run that only searches its map, with the frame's search
  // made elsewhere (QuerySearch over the same map file).
  // REQUIRES: options().query().
  const std::string& Take(const Frame& frame, LazyPicture& picture,
                          const PlaceMap::Searched& searched,
                          const std::vector<std::pair<uint32_t, double>>& ranked);

  // The places a run of `options` ranks for each frame: the column top, or
  // the best one for recall@1 of a query with a truth; 0: none.
  static size_t RankOf(const RunOptions& options);
  // The frames taken of the current video so far.
  long long videoFrames() const { return video_.frames; }
  // The end of the current video. `problem`: why a frame could not be
  // processed, which stops the run (stopped()); empty when the video ended.
  void EndVideo(const std::string& problem = std::string());
  // True once the run cannot go on: no later video is read.
  bool stopped() const { return stopped_; }

  // Ends the run: the summary lines, the evaluation, the map saved, then the
  // sweep's table, the plot and the report. Returns the exit status: 0, or 1
  // when a video or an output failed, the map ran out of location indices,
  // or the map could not be saved.
  int Finish();
  // Ends the run without saving the map or writing any output: the map is
  // left as it was (and a map this run created is removed).
  void Abandon();

 private:
  Run(const RunOptions& options, Say say);
  const std::string& TakeSearched(const Frame& frame, LazyPicture& picture,
                                  const PlaceMap::Searched* searched,
                                  const std::vector<std::pair<uint32_t, double>>* ranked);

  RunOptions options_;
  Say say_;
  std::unique_ptr<PlaceMap> places_;
  GroundTruth truth_;
  std::optional<RunEvaluation> evaluation_;
  std::optional<ThresholdSweep> sweep_;
  std::optional<RankedRecall> ranked_;
  std::optional<RunReport> report_;
  bool pictures_ = false;
  bool sweepAsked_ = false;
  size_t rank_ = 0;  // the places ranked a frame: the column top, or 1 for recall@1

  // The current video.
  std::string videoName_;
  long long claimed_ = 0;
  RunTally video_;
  const GroundTruth::VideoPlaces* truePlaces_ = nullptr;
  std::chrono::steady_clock::time_point videoStart_;

  RunTally total_;
  bool failed_ = false;
  bool full_ = false;
  bool stopped_ = false;
  std::time_t startedAt_;
  std::chrono::steady_clock::time_point start_;
  std::string line_;
  std::string problem_;  // why Take() stopped the run, for EndVideo()
  std::vector<RankedPlace> rankedPlaces_;
};

}  // namespace placefinder

#endif  // RUN_RUN_H_
