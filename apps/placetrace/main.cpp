// Placetrace: runs the place recognition over videos without a window and
// prints one tab-separated line per frame, for scripts and evaluation. See
// kDescription below and README.md for what it prints and why. What a run
// is lives in the library (Run); this program reads its options, decodes
// and analyzes the frames, and prints.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <utility>
#include <vector>

#include "FramePipeline.h"
#include "Run.h"
#include "RunOptions.h"
#include "Version.h"
#include "VideoFile.h"

namespace {

using namespace placefinder;

const char kUsage[] =
    "usage: Placetrace [--places FILE] [--query [--top K]] [--threshold T] [--frames N]\n"
    "                  [--threads N] [--best] [--min-detections N] [--width W]\n"
    "                  [--cells N] [--follow S] [--consistent K] [--precise]\n"
    "                  [--truth FILE [--sweep FILE] [--plot FILE.png]] [--report FILE.html]\n"
    "                  VIDEO...\n";

const char kDescription[] =
    "Runs the place recognition over every frame of each VIDEO (or its first N\n"
    "frames), the videos sharing one collection of places in the order given, and\n"
    "prints one tab-separated line per frame:\n"
    "video\tframe\tposition_ms\tdetections\truns\tlocation\tnew_location\tsimilarity\tids";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "Placetrace: %s\n%s(--help lists every option)\n", problem.c_str(), kUsage);
  return 2;
}

// The options with a value, and the flags, with their help.
struct OptionHelp {
  const char* name;
  const char* type;  // nullptr: a flag
  const char* help;
};
const OptionHelp kOptions[] = {
    {"--places", "FILE",
     "load the places from FILE first (created when missing) and save them back to it at the "
     "end"},
    {"--threshold", "T",
     "the similarity a stored string needs to be recognised, in [0, 1]; default 0.67, or the "
     "threshold FILE was made with"},
    {"--frames", "N", "read at most N frames of each video"},
    {"--threads", "N",
     "use N threads (default: the cores this process may use); the output is the same for "
     "every N"},
    {"--truth", "FILE",
     "count the recognitions against FILE (lines video<TAB>frame<TAB>place) and end with the "
     "evaluation line"},
    {"--sweep", "FILE", "also evaluate the thresholds 0.30 .. 0.99 and write their table to FILE"},
    {"--plot", "FILE.png", "draw the sweep's precision-recall curve into FILE, a PNG image"},
    {"--report", "FILE.html",
     "write a page that shows the run (timelines, every place's picture, matches side by side) "
     "to FILE, an HTML file"},
    {"--best", nullptr,
     "recognise the most similar stored place at or over the threshold, not the first"},
    {"--min-detections", "N",
     "a frame with fewer than N detections shows no place: it is neither searched nor "
     "recorded"},
    {"--width", "W",
     "resize every frame to W pixels wide before detection (a map keeps its width as it keeps "
     "its threshold)"},
    {"--cells", "N",
     "count each frame's boxes in every cell of an N x N grid, 1 to 6, so that places also "
     "differ by where their boxes lie (a map keeps its grid)"},
    {"--follow", "S",
     "a frame right after one that went into a place is that place when its similarity to it "
     "is at least S, even below the threshold"},
    {"--consistent", "K",
     "accept a match only when the same place was the candidate of this frame and the K-1 "
     "frames before it; otherwise the frame is held"},
    {"--precise", nullptr,
     "the settings the revisit benchmark finds best for recall at 100% precision (README)"},
    {"--query", nullptr, "only search the map of --places: it is never changed and not saved"},
    {"--top", "K",
     "with --query, add the column top: the K most similar places as location:similarity"},
};

// Returns -1 when the command line is good, otherwise the status to end with.
int ParseOptions(int argc, char** argv, RunOptions& options) {
  CLI::App app("", "Placetrace");
  app.set_help_flag();  // --help is answered below, with the usage line first
  bool help = false;
  bool version = false;
  app.add_flag("-h,--help", help, "print this help and exit");
  app.add_flag("--version", version, "print the version and exit");
  std::vector<std::string> values(std::size(kOptions));
  std::vector<bool> flags(std::size(kOptions));
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    const OptionHelp& o = kOptions[i];
    if (o.type == nullptr) {
      app.add_flag_callback(
          o.name, [&flags, i] { flags[i] = true; }, o.help);
    } else {
      app.add_option(o.name, values[i], o.help)->type_name(o.type);
    }
  }
  app.add_option("VIDEO", options.videos, "the videos, read one after the other");
  for (CLI::Option* option : app.get_options()) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }
  if (version) {
    std::printf("Placetrace %s\n", Version());
    return 0;
  }
  if (help) {
    // The usage line and what the program does, then CLI11's list of the
    // arguments and options without its own usage line.
    const std::string list = app.help();
    const size_t from = list.find("Positionals:");
    std::printf("%s%s\n\n%s", kUsage, kDescription,
                list.substr(from == std::string::npos ? 0 : from).c_str());
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> given;
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    if (app.count(kOptions[i].name) == 0) continue;
    given.emplace_back(kOptions[i].name, kOptions[i].type != nullptr ? values[i] : "");
  }
  Status status = options.SetAll(given);
  if (status.ok()) status = options.Check();
  if (!status.ok()) return Usage(status.message());
  for (int i = 1; i < argc; ++i) {
    if (i > 1) options.commandLine += ' ';
    options.commandLine += argv[i];
  }
  return -1;
}

// Reads every frame of one video (at most --frames) into the run, with
// `threads` threads.
void TraceVideo(const std::string& video, int threads, Run& run) {
  // Straight through FFmpeg, which reads every container the programs are
  // meant for: the same frames and positions Placefinder's capture gives
  // after its start-up seek, without loading the capture back ends.
  VideoFile source;
  if (threads == 1) source.SetDecodingThreads(1);  // one core is one thread
  if (!source.Open(video)) {
    run.VideoNotOpened(video);
    return;
  }
  run.BeginVideo(video, source.claimedFrames());
  const long long limit = run.options().frames;
  long long total = static_cast<long long>(source.claimedFrames());
  if (total < 1 || total >= 1000000000000LL) total = 0;
  if (limit > 0 && (total == 0 || limit < total)) total = limit;

  const bool progress = isatty(STDERR_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  long long read = 0;
  auto readFrame = [&](cv::Mat& frame, double& positionMs) {
    if (limit >= 0 && read >= limit) return false;
    if (!source.Read(frame)) return false;
    positionMs = source.positionMs();
    ++read;
    return true;
  };
  const bool pictures = run.wantsPictures();
  auto consume = [&](const AnalyzedFrame& analyzed, double positionMs, const cv::Mat& frame) {
    LazyPicture picture(pictures ? &frame : nullptr);
    const std::string& line =
        run.Take(Run::Frame{analyzed.frameString, analyzed.layout, analyzed.detectionCount(),
                            analyzed.identifierLine, positionMs},
                 picture);
    std::fputs(line.c_str(), stdout);
    const long long frames = run.videoFrames();
    if (progress && frames % 10 == 0) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "\r%s: frame %lld of %lld, %.1f frames per second ", video.c_str(),
                   frames, total, frames / seconds);
    }
  };
  std::string problem;
  try {
    const StringLayout layout = run.layout();
    FramePipeline::RunWithFrames(threads, readFrame, consume, layout.width, layout.cells);
  } catch (const cv::Exception& e) {
    problem = e.what();
  }
  if (progress) std::fputs("\r\033[K", stderr);
  std::fflush(stdout);
  run.EndVideo(problem);
}

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  VideoFile::QuietDecoder();  // the decoder's own messages too

  RunOptions options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;

  std::unique_ptr<Run> run;
  const Status opened = Run::Open(
      options, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, &run);
  if (!opened.ok()) {
    std::fprintf(stderr, "Placetrace: %s\n", opened.message().c_str());
    return opened.code() == Status::Code::kInvalid ? 2 : 1;
  }

  const int threads = options.threads > 0 ? options.threads : FramePipeline::UsableCores();
  // The pipeline's own threads use the cores (and one thread is one core);
  // OpenCV's pool on top of them would only contend for them.
  cv::setNumThreads(1);
  std::fputs(run->Header().c_str(), stdout);
  for (const std::string& video : options.videos) {
    TraceVideo(video, threads, *run);
    if (run->stopped()) break;
  }
  std::fflush(stdout);
  return run->Finish();
}
