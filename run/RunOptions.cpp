/*
 * Turns option texts from the command line into RunOptions fields, then checks them together.
 * Set() takes one option by name. File options keep a non-empty name. --precise swaps in a preset
 * of recognition rules. Ratios and whole numbers are parsed against limits, and those limits also
 * write the refusal message. SetAll() applies --precise before the rest, so the other options
 * change the preset in any order. Check() runs once every Set() is done and refuses bad
 * combinations, bad video names, outputs that clash with inputs or with each other, and outputs
 * that cannot be written.
 */
#include "RunOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "OutputFile.h"

namespace placefinder {

namespace {

// A whole number from `low` to `high` in `text`, or none.
std::optional<long long> ParseWhole(const std::string& text, long long low, long long high) {
  char* end = nullptr;
  // strtoll sets errno only on overflow, so it is cleared first; a stale value would refuse a good
  // number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // end == text means no digits were read, and *end != '\0' refuses trailing text such as "12x". A
  // value outside [low, high] is refused too: "65536" for --width (high 8192) gives none.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A number in [0, 1] in `text`, or none.
std::optional<double> ParseRatio(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Written as a negation so that "nan", which strtod accepts and which fails every comparison, is
  // refused as well.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
    return std::nullopt;
  }
  return value;
}

Status Needs(const std::string& name, const std::string& what) {
  return Status::Invalid(name + " needs " + what);
}

std::string Range(long long low, long long high) {
  return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

Status RunOptions::Set(const std::string& name, const std::string& value) {
  RecognitionOptions& r = recognition;
  // Picks the string field that a file option fills; nullptr means the name is not a file option
  // and the later branches decide.
  std::string* file = name == "--places"   ? &places
                      : name == "--truth"  ? &truth
                      : name == "--sweep"  ? &sweep
                      : name == "--plot"   ? &plot
                      : name == "--report" ? &report
                                           : nullptr;
  if (file != nullptr) {
    if (value.empty()) return Needs(name, "a file name");
    *file = value;
    return Status::Ok();
  }
  if (name == "--precise") {
    // Replaces every recognition rule set so far, which is why SetAll() applies this option before
    // any other.
    r = RecognitionOptions::Precise();
    precise = true;
    thresholdGiven = true;
    // The preset counts as a map setting only where it departs from width 0 and a single cell, so
    // only those settings are required of an existing map.
    widthGiven = r.width != 0;
    cellsGiven = r.cells != 1;
    thresholdBy = widthBy = cellsBy = name;
    return Status::Ok();
  }
  if (name == "--best") {
    r.best = true;
    return Status::Ok();
  }
  if (name == "--query") {
    r.query = true;
    return Status::Ok();
  }
  if (name == "--threshold" || name == "--follow") {
    const std::optional<double> t = ParseRatio(value);
    if (!t) return Needs(name, "a number from 0 to 1");
    // --follow is parsed like the threshold but marks nothing as given: it is the run's choice,
    // not the map's.
    if (name == "--follow") {
      r.follow = *t;
    } else {
      r.threshold = *t;
      thresholdGiven = true;
      thresholdBy = name;
    }
    return Status::Ok();
  }
  struct Whole {
    const char* name;
    long long low;
    long long high;
    // Used only when the range text would be unhelpful: --frames has LLONG_MAX as its upper bound.
    const char* needs;  // when not a range
  };
  static const Whole kWholes[] = {
      {"--frames", 1, LLONG_MAX, "a positive whole number"},
      {"--threads", 1, kMaxThreads, nullptr},
      {"--min-detections", 0, INT32_MAX, nullptr},
      {"--width", 1, StringLayout::kMaxWidth, nullptr},
      {"--cells", 1, StringLayout::kMaxCells, nullptr},
      {"--consistent", 1, kMaxConsistent, nullptr},
      {"--top", 1, kMaxTop, nullptr},
  };
  for (const Whole& w : kWholes) {
    if (name != w.name) continue;
    const std::optional<long long> n = ParseWhole(value, w.low, w.high);
    // For example, "--cells" "7" fails the 1..kMaxCells bound and gives "--cells needs a whole
    // number from 1 to 6".
    if (!n) return Needs(name, w.needs != nullptr ? w.needs : Range(w.low, w.high));
    if (name == "--frames") {
      frames = *n;
    } else if (name == "--threads") {
      threads = static_cast<int>(*n);
    } else if (name == "--min-detections") {
      r.minDetections = static_cast<int32_t>(*n);
    } else if (name == "--width") {
      r.width = static_cast<int32_t>(*n);
      widthGiven = true;
      widthBy = name;
    } else if (name == "--cells") {
      r.cells = static_cast<int32_t>(*n);
      cellsGiven = true;
      cellsBy = name;
    } else if (name == "--consistent") {
      r.consistent = static_cast<int32_t>(*n);
    } else {
      top = static_cast<size_t>(*n);
    }
    return Status::Ok();
  }
  return Status::Invalid("unknown option " + name);
}

Status RunOptions::SetAll(const std::vector<std::pair<std::string, std::string>>& given) {
  for (const auto& option : given) {
    // First pass: only --precise, so the second pass overrides its preset whatever the order
    // given.
    if (option.first != "--precise") continue;
    const Status s = Set(option.first, option.second);
    if (!s.ok()) return s;
  }
  for (const auto& option : given) {
    if (option.first == "--precise") continue;
    const Status s = Set(option.first, option.second);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status RunOptions::Check() const {
  if (query() && places.empty())
    return Status::Invalid("--query needs --places: the map it searches");
  if (top > 0 && !query()) return Status::Invalid("--top needs --query");
  if (videos.empty()) return Status::Invalid("no video given");
  // The table is tab-separated, one line a frame: a name that holds a tab or
  // a line break would shift or split its columns.
  for (const std::string& video : videos) {
    if (video.find_first_of("\t\n\r") != std::string::npos) {
      return Status::Invalid("the video name '" + video +
                             "' holds a tab or a line break, which the table's video column "
                             "cannot");
    }
  }
  // The sweep and the plot are built from the evaluation, which needs a ground truth.
  if ((!sweep.empty() || !plot.empty()) && truth.empty()) {
    return Status::Invalid("--sweep and --plot need --truth");
  }
  // An output that is one of the inputs (by name, link or hard link) would
  // destroy it: that is refused before anything runs.
  std::vector<std::string> outputs, inputs, outputOptions, inputOptions;
  auto add = [](std::vector<std::string>& names, std::vector<std::string>& labels,
                const std::string& name, const std::string& label) {
    if (name.empty()) return;
    names.push_back(name);
    labels.push_back(label);
  };
  add(outputs, outputOptions, sweep, "--sweep");
  add(outputs, outputOptions, plot, "--plot");
  add(outputs, outputOptions, report, "--report");
  add(inputs, inputOptions, places, "--places");
  add(inputs, inputOptions, truth, "--truth");
  for (const std::string& video : videos) add(inputs, inputOptions, video, "the video");
  std::vector<bool> maps(inputs.size(), false);
  if (!places.empty()) maps[0] = true;  // --places comes first, and its log files count as it
  // Returns on the first clash found, so only one clash is reported even when several exist.
  for (const OutputInput& pair : OutputsThatAreInputs(outputs, inputs, maps)) {
    return Status::Invalid(outputOptions[pair.output] + " " + outputs[pair.output] + " is " +
                           inputOptions[pair.input] + " " + inputs[pair.input] +
                           ": an output may not overwrite an input");
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      // Equal names are caught directly; SameFile also catches two names for one file, such as a
      // link.
      if (outputs[i] == outputs[j] || SameFile(outputs[i], outputs[j])) {
        return Status::Invalid(outputOptions[i] + " and " + outputOptions[j] +
                               " name the same file " + outputs[i]);
      }
    }
  }
  // An output that is no file to write (a folder; a pipe nobody reads,
  // which would hang the run after its last frame, holding the map) is
  // refused before the first frame too.
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::string error;
    // Probed before any frame is read, so a folder or an unread pipe cannot stall the run at its
    // end while it holds the map.
    if (!AcceptableOutput(outputs[i], &error)) {
      return Status::Invalid(outputOptions[i] + " " + outputs[i] + " " + error);
    }
  }
  return Status::Ok();
}

}  // namespace placefinder
