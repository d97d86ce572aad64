#include "Run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FrameAnalyzer.h"
#include "QuerySearch.h"
#include "SceneFrames.h"

namespace placefinder {
namespace {

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/run_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // Runs `options` over `frames` synthetic frames of one video, analyzed
  // with `layout`; returns the run's status (or -1 when it did not open)
  // with its table in `out` and its messages in `said`.
  int Trace(RunOptions options, int frames, const StringLayout* layout, std::string* out,
            std::vector<std::string>* said) {
    if (options.videos.empty()) options.videos = {"scenes"};
    std::unique_ptr<placefinder::Run> run;
    const Status opened = placefinder::Run::Open(
        options, [said](const std::string& line) { said->push_back(line); }, &run);
    if (!opened.ok()) {
      said->push_back(opened.message());
      return -1;
    }
    FrameAnalyzer analyzer;
    analyzer.SetLayout(layout != nullptr ? *layout : run->layout());
    *out += run->Header();
    run->BeginVideo(options.videos[0], frames);
    for (int i = 0; i < frames && !run->stopped(); ++i) {
      const cv::Mat frame = SceneFrame(i, 5, cv::Size(320, 240), 4);
      const AnalyzedFrame& a = analyzer.Analyze(frame);
      LazyPicture picture(&frame);
      *out += run->Take(placefinder::Run::Frame{a.frameString, a.layout, a.detectionCount(),
                                                a.identifierLine, 40.0 * i},
                        picture);
    }
    run->EndVideo();
    return run->Finish();
  }

  static bool Said(const std::vector<std::string>& said, const std::string& part) {
    for (const std::string& line : said) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
};

long Count(const std::string& text, const std::string& part) {
  long n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

RunOptions Options(std::initializer_list<std::pair<std::string, std::string>> given) {
  RunOptions options;
  EXPECT_TRUE(options.SetAll(given).ok());
  return options;
}

// A map decides how frames are analyzed: a frame string of another width or
// grid stops the run before it reaches the map, which stays byte for byte as
// it was.
TEST_F(RunTest, AFrameOfAnotherLayoutStopsTheRunAndLeavesTheMapAsItWas) {
  std::string out;
  std::vector<std::string> said;
  RunOptions make = Options({{"--precise", ""}, {"--places", File("p.map")}});
  ASSERT_EQ(Trace(make, 12, nullptr, &out, &said), 0) << said.back();
  const std::string before = Read(File("p.map"));

  RunOptions extend = Options({{"--places", File("p.map")}});
  said.clear();
  std::string table;
  const StringLayout plain;  // as the frames come, the whole frame
  EXPECT_EQ(Trace(extend, 5, &plain, &table, &said), 1);
  EXPECT_EQ(table.find('\n'), table.size() - 1) << "the header and no frame line: " << table;
  EXPECT_TRUE(Said(said,
                   "cannot process frame 0 of scenes: its string was made with frames as "
                   "they came, boxes counted over the whole frame, but the map's with "
                   "frames 400 pixels wide, boxes counted over a 6 x 6 grid"));
  EXPECT_TRUE(Read(File("p.map")) == before) << "the map changed";

  // Analyzed as the map says, the same run extends it.
  said.clear();
  table.clear();
  EXPECT_EQ(Trace(extend, 5, nullptr, &table, &said), 0);
  EXPECT_TRUE(Said(said, "Placetrace: total: 5 frames"));
}

// What the map was made with, and the option that asks for another.
TEST_F(RunTest, AMapOfOtherSettingsIsRefusedNamingTheOptionThatAskedForThem) {
  std::string out;
  std::vector<std::string> said;
  ASSERT_EQ(Trace(Options({{"--places", File("plain.map")}}), 6, nullptr, &out, &said), 0);
  const std::string before = Read(File("plain.map"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> given;
    std::string message;
  } cases[] = {
      {{{"--precise", ""}},
       "was made with the threshold 0.67, not 0.63 (leave out --precise to use the map's)"},
      {{{"--threshold", "0.5"}},
       "was made with the threshold 0.67, not 0.5 (leave out --threshold to use the map's)"},
      {{{"--width", "400"}},
       "was made with frames as they came, not 400 pixels wide (leave out --width to use the "
       "map's)"},
      {{{"--cells", "3"}},
       "was made with boxes counted over the whole frame, not over a 3 x 3 grid (leave out "
       "--cells to use the map's)"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    ASSERT_TRUE(options.SetAll(c.given).ok());
    options.places = File("plain.map");
    said.clear();
    out.clear();
    EXPECT_EQ(Trace(options, 3, nullptr, &out, &said), -1);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.back().find(c.message), std::string::npos) << said.back();
    EXPECT_TRUE(Read(File("plain.map")) == before) << "the map changed";
  }
}

// The map is saved before the other outputs: an output that cannot be
// written costs the run's places nothing.
TEST_F(RunTest, TheMapIsSavedBeforeAnOutputThatFails) {
  std::string out;
  std::vector<std::string> said;
  RunOptions options =
      Options({{"--places", File("m.map")}, {"--report", File("no/such/folder/r.html")}});
  EXPECT_EQ(Trace(options, 8, nullptr, &out, &said), 1);
  EXPECT_TRUE(Said(said, "the place map " + File("m.map") + " holds"));
  EXPECT_TRUE(Said(said, "the report " + File("no/such/folder/r.html")));
  RunOptions again = Options({{"--places", File("m.map")}, {"--query", ""}});
  said.clear();
  out.clear();
  EXPECT_EQ(Trace(again, 8, nullptr, &out, &said), 0);
  EXPECT_TRUE(Said(said, "was only searched"));
}

// A query whose frames were searched by another copy of the map (as the
// cluster's workers search them) gives the run the one search in the run
// gives, whatever the rules that look back on earlier frames make of it.
TEST_F(RunTest, AQuerySearchedElsewhereGivesTheSameRun) {
  std::string out;
  std::vector<std::string> said;
  ASSERT_EQ(
      Trace(Options({{"--places", File("q.map")}, {"--cells", "2"}}), 9, nullptr, &out, &said), 0);
  std::ofstream(File("truth")) << "scenes\t0\ta\nscenes\t1\tb\nscenes\t5\ta\n";
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"--top", "3"}},
      {{"--best", ""}, {"--follow", "0.3"}, {"--consistent", "2"}, {"--truth", File("truth")}},
      {{"--threshold", "0.9"}, {"--follow", "0.2"}, {"--top", "2"}, {"--min-detections", "900"}},
  };
  std::vector<long> recognised;
  for (const auto& given : cases) {
    RunOptions options;
    ASSERT_TRUE(options.SetAll(given).ok());
    options.thresholdGiven = false;  // searched at 0.9 all the same: the map is not saved
    ASSERT_TRUE(options.Set("--places", File("q.map")).ok());
    ASSERT_TRUE(options.Set("--query", "").ok());
    options.videos = {"scenes"};
    std::string tables[2];
    std::vector<std::string> messages[2];
    for (int elsewhere = 0; elsewhere < 2; ++elsewhere) {
      std::unique_ptr<placefinder::Run> run;
      std::vector<std::string>* said = &messages[elsewhere];
      ASSERT_TRUE(placefinder::Run::Open(
                      options, [said](const std::string& line) { said->push_back(line); }, &run)
                      .ok());
      std::unique_ptr<QuerySearch> search;
      ASSERT_TRUE(QuerySearch::Open(options, &search).ok());
      FrameAnalyzer analyzer;
      analyzer.SetLayout(run->layout());
      run->BeginVideo("scenes", 24);
      QuerySearch::Result result;
      for (int i = 0; i < 24; ++i) {
        // Each scene three frames in a row, so that --consistent agrees.
        const cv::Mat frame = SceneFrame(i / 3, 5, cv::Size(320, 240), 6);
        const AnalyzedFrame& a = analyzer.Analyze(frame);
        const placefinder::Run::Frame f{a.frameString, a.layout, a.detectionCount(),
                                        a.identifierLine, 40.0 * i};
        LazyPicture picture(&frame);
        if (elsewhere) {
          search->Search(f, &result);
          tables[1] += run->Take(f, picture, result.searched, result.ranked);
        } else {
          tables[0] += run->Take(f, picture);
        }
      }
      run->EndVideo();
      EXPECT_EQ(run->Finish(), 0);
    }
    EXPECT_EQ(tables[1], tables[0]);
    ASSERT_EQ(messages[0].size(), messages[1].size());
    for (size_t i = 0; i < messages[0].size(); ++i) {
      if (messages[0][i].find("frames per second") != std::string::npos) continue;
      EXPECT_EQ(messages[1][i], messages[0][i]);
    }
    recognised.push_back(std::count(tables[0].begin(), tables[0].end(), '\n') -
                         Count(tables[0], "\t-\t-\t-\t"));
  }
  // The cases recognise frames, and the last shows none at all.
  EXPECT_GT(recognised[0], 10);
  EXPECT_GT(recognised[1], 5);
  EXPECT_EQ(recognised[2], 0);
}

// Each option's limits, written once, and the checks between options.
TEST(RunOptionsTest, RefusesWhatNoOptionTakes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> videos;
    std::string problem;  // empty: accepted
  } cases[] = {
      {{{"--width", "8192"}}, {"v"}, ""},
      {{{"--width", "8193"}}, {"v"}, "--width needs a whole number from 1 to 8192"},
      {{{"--width", "65536"}}, {"v"}, "--width needs a whole number from 1 to 8192"},
      {{{"--cells", "7"}}, {"v"}, "--cells needs a whole number from 1 to 6"},
      {{{"--min-detections", "999999999999"}},
       {"v"},
       "--min-detections needs a whole number from 0 to 2147483647"},
      {{{"--follow", "1.5"}}, {"v"}, "--follow needs a number from 0 to 1"},
      {{{"--threshold", "x"}}, {"v"}, "--threshold needs a number from 0 to 1"},
      {{{"--frames", "0"}}, {"v"}, "--frames needs a positive whole number"},
      {{{"--top", "3"}}, {"v"}, "--top needs --query"},
      {{{"--query", ""}}, {"v"}, "--query needs --places: the map it searches"},
      {{{"--sweep", "s.tsv"}}, {"v"}, "--sweep and --plot need --truth"},
      {{{"--places", ""}}, {"v"}, "--places needs a file name"},
      {{}, {}, "no video given"},
      {{}, {"a\tb"}, "holds a tab or a line break"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    Status s = options.SetAll(c.given);
    options.videos = c.videos;
    if (s.ok()) s = options.Check();
    if (c.problem.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_NE(s.message().find(c.problem), std::string::npos)
          << "got '" << s.message() << "' for " << c.problem;
    }
  }
}

// --precise is a base that the options given with it change, in any order.
TEST(RunOptionsTest, PreciseIsABaseForTheOtherOptions) {
  RunOptions options;
  ASSERT_TRUE(options.SetAll({{"--threshold", "0.5"}, {"--precise", ""}}).ok());
  EXPECT_EQ(options.recognition.threshold, 0.5);
  EXPECT_EQ(options.recognition.width, RecognitionOptions::Precise().width);
  EXPECT_EQ(options.thresholdBy, "--threshold");
  EXPECT_EQ(options.widthBy, "--precise");
}

}  // namespace
}  // namespace placefinder
