#include "RunReport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "FramePicture.h"
#include "PlaceMapFile.h"

namespace placefinder {

namespace {

std::string FromBase64(const std::string& text) {
  std::string out;
  int bits = 0;
  uint32_t value = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      break;
    value = value << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// The timeline image of `video` in `page`, decoded (BGR).
cv::Mat Timeline(const std::string& page, const std::string& video) {
  const std::string marker = "alt=\"timeline of " + video + "\" src=\"data:image/png;base64,";
  const size_t at = page.find(marker);
  if (at == std::string::npos) return cv::Mat();
  const std::string png = FromBase64(page.substr(at + marker.size()));
  return cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
}

// The frame numbers of the pairs shown under `heading`, in page order.
std::vector<int64_t> PairedFrames(const std::string& page, const std::string& heading) {
  std::vector<int64_t> frames;
  size_t at = page.find(heading);
  if (at == std::string::npos) return frames;
  const size_t end = page.find("<h2>", at + 1);
  const std::string part = page.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const std::regex pair("<br>frame ([0-9]+)<br>");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), pair); it != std::sregex_iterator();
       ++it) {
    frames.push_back(std::stoll((*it)[1]));
  }
  return frames;
}

// Against plain models: the samples are the least similar matches (and
// false positives) of all, least similar first, of equal similarities the
// earlier; and each timeline column of a long video has the colour of the
// place most frames of its group show (of equal counts the first), grey for
// none.
TEST(RunReportTest, SamplesAndTimelinesAgreeWithPlainModels) {
  std::mt19937 rng(17);
  for (const int64_t frames : {int64_t{30}, int64_t{1000}, int64_t{2501}}) {
    SCOPED_TRACE(frames);
    RunReport report;
    report.BeginVideo("v.avi");
    const cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(30, 90, 200));
    struct Seen {
      double similarity;
      int64_t frame;
    };
    std::vector<Seen> matches, wrong;
    std::vector<int64_t> places;
    for (int64_t f = 0; f < frames; ++f) {
      Recognition r;
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        r.newLocation = static_cast<uint32_t>(rng() % 6);
      } else if (kind > 1) {
        r.location = static_cast<uint32_t>(rng() % 6);
        // Few distinct values, so that ties are common.
        r.similarity = 0.67 + 0.01 * static_cast<double>(rng() % 20);
      }
      const bool falsePositive = r.location.has_value() && rng() % 4 == 0;
      LazyPicture lazy(&picture);
      report.Count(r, f, lazy, falsePositive);
      places.push_back(r.newLocation ? int64_t{*r.newLocation}
                       : r.location  ? int64_t{*r.location}
                                     : int64_t{-1});
      if (r.location) matches.push_back({*r.similarity, f});
      if (falsePositive) wrong.push_back({*r.similarity, f});
    }
    PlaceMap map;
    RunSummary summary;
    summary.evaluation = "tp=0 fp=0 fn=0 tn=0 precision=nan recall=nan f1=nan";
    const std::string page = report.Page(map, summary);
    auto least = [](std::vector<Seen> seen) {
      std::stable_sort(seen.begin(), seen.end(),
                       [](const Seen& a, const Seen& b) { return a.similarity < b.similarity; });
      std::vector<int64_t> frames;
      for (size_t i = 0; i < std::min(seen.size(), RunReport::kSample); ++i) {
        frames.push_back(seen[i].frame);
      }
      return frames;
    };
    EXPECT_EQ(PairedFrames(page, "<h2>Matches"), least(matches));
    EXPECT_EQ(PairedFrames(page, "<h2>False positives"), least(wrong));

    const cv::Mat timeline = Timeline(page, "v.avi");
    ASSERT_FALSE(timeline.empty());
    const int64_t columns = std::min<int64_t>(frames, RunReport::kTimelineColumns);
    const int64_t group = (frames + columns - 1) / columns;
    const int step = std::max(1, RunReport::kTimelineColumns / static_cast<int>(columns));
    ASSERT_EQ(timeline.cols, columns * step);
    ASSERT_EQ(timeline.rows, RunReport::kTimelineHeight);
    int wrongColumns = 0;
    for (int64_t c = 0; c < columns; ++c) {
      std::map<int64_t, int> votes;
      int64_t best = -1;
      int most = 0;
      for (int64_t f = c * group; f < std::min(frames, (c + 1) * group); ++f) {
        if (++votes[places[f]] > most) {
          most = votes[places[f]];
          best = places[f];
        }
      }
      const cv::Vec3b rgb =
          best < 0 ? cv::Vec3b(0xd8, 0xd8, 0xd8) : PlaceColour(static_cast<uint32_t>(best));
      for (const int y : {0, RunReport::kTimelineHeight - 1}) {
        const cv::Vec3b bgr = timeline.at<cv::Vec3b>(y, static_cast<int>(c * step + step - 1));
        const bool differs = bgr != cv::Vec3b(rgb[2], rgb[1], rgb[0]);
        if (differs && wrongColumns < 6) {
          ADD_FAILURE() << "column " << c << " row " << y << ": " << bgr << ", expected place "
                        << best << " " << rgb;
        }
        wrongColumns += differs;
      }
    }
    EXPECT_EQ(wrongColumns, 0);
  }
}

// A place's string: two ids of its own, so that no two places are alike.
iMarkrun<int16_t> PlaceString(int place) {
  iList<int16_t> ids;
  ids.AddTail(static_cast<int16_t>(place / 400));
  ids.AddTail(static_cast<int16_t>(400 + place % 400));
  iMarkrun<int16_t> string;
  string.SetIds(ids, false);
  return string;
}

// A small picture of one colour that tells `seed` apart.
cv::Mat Swatch(int seed) {
  return cv::Mat(9, 12, CV_8UC3, cv::Scalar(seed * 37 % 256, seed * 91 % 256, seed * 53 % 256));
}

// A run of fixed content that reaches every part of the page: a map of
// `places` places (a few with pictures), recorded by the first video; a
// second video, longer than a timeline's columns, that recognises some of
// them, some wrongly, and shows places the map no longer holds; an
// evaluation with its curve. With a `prefix`, every video's name starts with
// it and every place comes from a video of its own.
std::string FixedRunPage(int places, const std::string& prefix) {
  // The map is written as a file and opened, which is much faster for many
  // places than recording them one frame at a time.
  char dir[] = "/tmp/runreport-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/places.map";
  PlaceStrings strings;
  PlaceOrigins origins;
  for (int p = 0; p < places; ++p) {
    const auto location = static_cast<uint32_t>(p);

    const std::string origin = prefix.empty() ? "first.avi" : prefix + std::to_string(p) + ".avi";
    std::shared_ptr<const std::string> picture;
    if (p % 7 == 0 && p < 300) picture = std::make_shared<std::string>(EncodePicture(Swatch(p)));
    origins.Record(location, origin, p, picture);
  }
  // Appended in the collection's order, since adding one at a time in
  // another order takes time that grows with the square of their number.
  std::vector<std::pair<iMarkrun<int16_t>, uint32_t>> sorted;
  for (int p = 0; p < places; ++p) sorted.emplace_back(PlaceString(p), static_cast<uint32_t>(p));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return iKeyTraits<iMarkrun<int16_t>>::Less(a.first, b.first);
  });
  for (const auto& [string, location] : sorted) strings.Append(string, location);
  std::string error;
  {
    PlaceMapFile file;
    EXPECT_TRUE(file.Open(path, 0.99, &error)) << error;
    EXPECT_TRUE(file.Save(strings, static_cast<uint32_t>(places), 0.99, origins, &error)) << error;
  }
  PlaceMap map(0.99);
  PlaceMap::OpenOptions open;
  open.readOnly = true;
  const Status opened = map.Open(open, path);
  EXPECT_TRUE(opened.ok()) << opened.message();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  EXPECT_EQ(map.size(), static_cast<size_t>(places));

  RunReport report;
  report.BeginVideo(prefix + "first <video> & 'more'.avi");
  for (int p = 0; p < places; ++p) {
    Recognition recorded;
    recorded.newLocation = static_cast<uint32_t>(p);
    const cv::Mat swatch = Swatch(p);
    LazyPicture picture(&swatch);
    report.Count(recorded, p, picture, false);
  }
  report.BeginVideo(prefix + "second.avi");
  for (int64_t f = 0; f < 1500; ++f) {
    Recognition r;
    if (f % 50 == 3) {
      r.location = static_cast<uint32_t>(f % places);
      r.similarity = 0.99 + static_cast<double>(f % 7) / 1000;
    } else if (f % 300 == 7) {
      r.location = static_cast<uint32_t>(places + 5 + f % 3);  // no longer in the map
      r.similarity = 0.995;
    }
    const cv::Mat swatch = Swatch(static_cast<int>(f));
    LazyPicture picture(&swatch);
    report.Count(r, f, picture, f % 150 == 3);
  }
  report.BeginVideo("empty.avi");
  RunSummary summary;
  summary.commandLine = "placetrace --report r.html <v>.avi";
  summary.startedAt = "2026-12-10 15:26:20";
  summary.seconds = 12.5;
  summary.frames = places + 1500;
  summary.recorded = places;
  summary.recognised = 36;
  summary.threshold = 0.99;
  summary.width = 320;
  summary.cells = 4;
  summary.placesFile = "places & co.map";
  summary.evaluation = "tp=30 fp=6 fn=3 tn=10 precision=0.8333 recall=0.9091 f1=0.8696";
  summary.curve = {{0.5, 0.6, 1.0}, {0.8, 0.75, 0.95}, {0.99, 0.83, 0.91}};
  return report.Page(map, summary);
}

// The page of a fixed run is the one kept in testdata, byte for byte, so that
// a change to how the page is put together shows in that file's history.
// PF_UPDATE_PAGES=1 writes the file anew.
TEST(RunReportTest, PageOfAFixedRunIsTheKeptOne) {
  const std::string page = FixedRunPage(260, "");
  const std::string kept = REPORT_TESTDATA "/fixed_run.html";
  if (std::getenv("PF_UPDATE_PAGES") != nullptr) {
    std::ofstream(kept, std::ios::binary) << page;
  }
  std::ifstream in(kept, std::ios::binary);
  ASSERT_TRUE(in) << kept;
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (page != expected) {
    std::ofstream("fixed_run.html", std::ios::binary) << page;
    FAIL() << "the page differs from " << kept << "; it is written to fixed_run.html";
  }
}

// `text` with the page's escapes undone.
std::string Unescaped(std::string text) {
  const std::pair<const char*, const char*> escapes[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : escapes) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, std::string(from).size(), to);
    }
  }
  return text;
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// However many places the map holds and however long their videos' names,
// the page lists a bounded number of them, counts the rest, and shows each
// long name shortened (whole UTF-8 characters, its start and end) with the
// whole name, escaped, in a title.
TEST(RunReportTest, PageStaysSmallForManyPlacesAndLongNames) {
  // 2 kB of a plain name, and of one with characters to escape, which the
  // title holds at up to six times their size, and two-byte characters
  // astride every cut.
  std::string longName;
  while (longName.size() < 2048) longName += "d\xC3\xA9j\xC3\xA0 <vu> & \"x\" 'y'/";
  struct Case {
    int places;
    std::string prefix;
    size_t maxBytes;
  };
  const std::string plainName = "/videos/" + std::string(2040, 'a') + "/";
  for (const Case& c : {Case{100000, "", 1000000}, Case{20000, plainName, 3000000},
                        Case{20000, longName, 5000000}}) {
    SCOPED_TRACE(c.places);
    const std::string page = FixedRunPage(c.places, c.prefix);
    EXPECT_LT(page.size(), c.maxBytes);
    std::cout << c.places << " places, names of " << c.prefix.size() + 10 << " bytes: a page of "
              << page.size() << " bytes\n";
    const size_t others = c.places - RunReport::kMaxPlacePictures;
    const std::string count =
        std::to_string(others - RunReport::kMaxListedPlaces) + " more places of the map are";
    EXPECT_NE(page.find(count), std::string::npos) << count;
    const size_t table = page.find("<table class=\"list\">");
    ASSERT_NE(table, std::string::npos);
    const std::string list = page.substr(table, page.find("</table>", table) - table);
    size_t rows = 0;
    for (size_t at = list.find("<tr><td>"); at != std::string::npos;
         at = list.find("<tr><td>", at + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, RunReport::kMaxListedPlaces);
    if (c.prefix.empty()) continue;
    const std::regex named("<span title=\"([^\"]*)\">([^<]*)</span>");
    size_t names = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), named);
         it != std::sregex_iterator(); ++it) {
      const std::string whole = Unescaped((*it)[1]);
      const std::string shown = Unescaped((*it)[2]);
      ++names;
      ASSERT_EQ(whole.compare(0, c.prefix.size(), c.prefix), 0) << whole;
      EXPECT_LE(shown.size(), RunReport::kMaxNameShown) << shown;
      EXPECT_TRUE(IsUtf8(shown)) << shown;
      const size_t cut = shown.find("\xE2\x80\xA6");
      ASSERT_NE(cut, std::string::npos) << shown;
      EXPECT_EQ(whole.compare(0, cut, shown, 0, cut), 0) << shown;
      const std::string end = shown.substr(cut + 3);
      EXPECT_EQ(whole.compare(whole.size() - end.size(), end.size(), end), 0) << shown;
    }
    EXPECT_GT(names, RunReport::kMaxListedPlaces);
  }
}

// Distinct places close in index get colours far apart, and every colour is
// a fixed function of the index.
TEST(RunReportTest, PlaceColoursTellNeighbouringPlacesApart) {
  for (uint32_t a = 0; a < 200; ++a) {
    const cv::Vec3b x = PlaceColour(a), y = PlaceColour(a + 1);
    const int distance = std::abs(x[0] - y[0]) + std::abs(x[1] - y[1]) + std::abs(x[2] - y[2]);
    EXPECT_GT(distance, 100) << a;
    EXPECT_EQ(PlaceColour(a), x);
  }
}

}  // namespace

}  // namespace placefinder
