// RunOptions: everything one run over videos is asked to do, as the
// programs' command lines give it (Placetrace, placefinder.cluster), checked
// in one place.
//
//   RunOptions options;
//   Status s = options.Set("--width", "400");   // each option as its text
//   if (s.ok()) s = options.Check();            // then all of them together
//
// Set() takes one option by its command-line name and its text (a flag takes
// ""), and says in its message what the option needs when the text is not
// one it takes; every limit (width, grid, follow, top, ...) is written here
// once. --precise is a base that the other recognition options change,
// whatever their order: set it first (SetAll() does).
//
// What is a map's own (threshold, width, grid: MapIdentity) and what one run
// chooses (best, minimum detections, follow, consistency, query, top) are
// told apart: the ones given count as required of an existing map
// (PlaceMap::OpenOptions), the others are taken from it.

#ifndef RUN_RUNOPTIONS_H_
#define RUN_RUNOPTIONS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PlaceMap.h"
#include "Status.h"

namespace placefinder {

struct RunOptions {
  static constexpr long long kMaxThreads = 256;
  static constexpr long long kMaxConsistent = 1000000;
  static constexpr long long kMaxTop = 1000000;

  // The recognition rules. Its threshold, width and grid are the map's when
  // a map file is opened, unless given (then they are required of it).
  RecognitionOptions recognition;
  bool thresholdGiven = false;  // by --threshold, or chosen by --precise
  bool widthGiven = false;
  bool cellsGiven = false;
  bool precise = false;
  // The option that set each of the map's own settings ("--threshold",
  // "--precise"), for the advice when a map was made with another.
  std::string thresholdBy, widthBy, cellsBy;

  std::string places;     // the place map file; empty: none
  size_t top = 0;         // with query: the K best places in the column top
  long long frames = -1;  // at most this many frames of each video; -1: all
  int threads = 0;        // 0: as many as the process has cores
  std::string truth;      // ground truth file; empty: no evaluation
  std::string sweep;      // outputs; empty: not written
  std::string plot;
  std::string report;
  std::vector<std::string> videos;

  // The name that starts the run's messages ("Placetrace").
  std::string program = "Placetrace";
  // The arguments as given, for the report page.
  std::string commandLine;

  bool query() const { return recognition.query; }

  // Sets the option `name` ("--width") from `value` (a flag: ""). Refuses an
  // unknown name and a value the option does not take, saying what it needs
  // ("--width needs a whole number from 1 to 8192").
  Status Set(const std::string& name, const std::string& value);
  // Sets every option of `given`, --precise before the others.
  Status SetAll(const std::vector<std::pair<std::string, std::string>>& given);
  // Checks the options together: what needs what (--query needs --places,
  // --top needs --query, --sweep and --plot need --truth), the video names
  // (a tab or line break would break the table), and outputs that would
  // overwrite an input (a map by any of its files, even one that does not
  // exist yet) or each other, and outputs that are no file to write (a
  // folder, a pipe, a device other than the standard streams and /dev/null).
  Status Check() const;
};

}  // namespace placefinder

#endif  // RUN_RUNOPTIONS_H_
