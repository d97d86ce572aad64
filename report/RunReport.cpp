/*
 * Builds the report as one self-contained HTML page, with every picture embedded as base64 data.
 * BeginVideo opens a video's entry, and Count records one entry per frame, appended to the last
 * video. Count keeps two bounded samples of the least similar matches: all matches, and the false
 * positives. Page then chooses which places to show (ChooseShown) and appends the style, run
 * table, timelines, places, evaluation and samples in that order. AppendStyle must come before
 * anything that calls Shown::Picture, because it is the only place that fills hasPicture.
 */
#include "RunReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "FramePicture.h"
#include "ImageBytes.h"
#include "PlaceOrigins.h"
#include "Thumbnail.h"

namespace placefinder {

namespace {

// The border of every picture on the page, a colour nothing else has, so that
// a screenshot shows where the pictures are.
constexpr char kPictureBorder[] = "#1d2b53";
// Frames without a place in the timeline.
constexpr char kNoPlace[] = "#d8d8d8";
// The same grey as kNoPlace, as bytes for the timeline PNG; kNoPlace is its CSS form.
const cv::Vec3b kNoPlaceRgb(0xd8, 0xd8, 0xd8);

// Standard base64 with '=' padding, four digits for every three bytes or part of three; for
// example "M" gives "TQ==" and "Ma" gives "TWE=".
std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Only whole triples here; the `i + 2 < size` test leaves the last one or two bytes for the
  // padded tail below.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One byte left gives two digits and "=="; two bytes left give three digits and one "=".
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// `text` as it can stand in HTML text or a quoted attribute.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // These five characters are enough for text, for a double-quoted attribute and for a
    // single-quoted one.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// At most `bytes` bytes of `text` from its start (Head) or end (Tail), not
// cutting a UTF-8 character.
std::string Head(const std::string& text, size_t bytes) {
  // `text[end]` is in range because size exceeds `bytes`. Stepping back over continuation bytes
  // (10xxxxxx) puts the cut before a lead byte; for example "a\xC3\xA9" cut at 2 gives "a".
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string Tail(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // Stepping forward over continuation bytes starts the tail at a lead byte; for example
  // "\xC3\xA9a" with 2 bytes gives "a".
  size_t start = text.size() - bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

constexpr char kEllipsis[] = "\u2026";
// sizeof counts the terminating NUL, so this is the three UTF-8 bytes of the ellipsis.
constexpr size_t kEllipsisBytes = sizeof kEllipsis - 1;

// A name of at most RunReport::kMaxNameShown bytes: a longer one keeps its
// start and its end (where a file's own name is) around an ellipsis.
std::string ShortName(const std::string& name) {
  if (name.size() <= RunReport::kMaxNameShown) return name;
  // The head gets the smaller half and the tail the rest, so the tail, which holds the file's own
  // name, is never shorter. For a limit of 40 that is 18 + 3 + 19 bytes. Head and Tail may return
  // less, never more.
  const size_t head = (RunReport::kMaxNameShown - kEllipsisBytes) / 2;
  return Head(name, head) + kEllipsis +
         Tail(name, RunReport::kMaxNameShown - kEllipsisBytes - head);
}

// A video's or file's name as the page shows it, escaped: shortened when
// long, with the whole name (up to kMaxNameInTitle bytes) in a title.
std::string NameOnPage(const std::string& name) {
  if (name.size() <= RunReport::kMaxNameShown) return Escaped(name);
  // The title keeps the start of a very long name plus an ellipsis, within kMaxNameInTitle bytes.
  const std::string title =
      name.size() <= RunReport::kMaxNameInTitle
          ? name
          : Head(name, RunReport::kMaxNameInTitle - kEllipsisBytes) + kEllipsis;
  // Names are shortened before escaping, so the byte limits count raw bytes and an entity such as
  // "&amp;" is never cut in two.
  return "<span title=\"" + Escaped(title) + "\">" + Escaped(ShortName(name)) + "</span>";
}

std::string Hex(const cv::Vec3b& rgb) {
  // Room for '#', six hex digits and the NUL; the channels are written in the order given, so
  // callers pass red, green, blue.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

std::string Format(const char* format, double value) {
  char text[64];
  // snprintf truncates anything past 63 characters instead of overrunning.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "1 frame recognised", "3 frames recognised".
std::string Recognised(long long frames) {
  return std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " recognised";
}

std::string Png(const cv::Mat& image) { return PngBytes(image); }

}  // namespace

// An HSV-to-RGB conversion at fixed saturation 0.75 and value 0.85, so that each index gets a hue
// spread from its neighbours. Location 0 gives hue 0.6 in sector 0: r 0.85, g 0.595 and b 0.2125,
// which are bytes 217, 152 and 54.
cv::Vec3b PlaceColour(uint32_t location) {
  // The golden ratio's fraction of a turn between consecutive indices.
  const double hue = std::fmod(0.1 + location * 0.6180339887498949, 1.0) * 6.0;
  const double s = 0.75;
  const double v = 0.85;
  // The hue lies in [0, 6); its integer part picks one of six sectors, and `f` is the position
  // within it.
  const int sector = static_cast<int>(hue) % 6;
  const double f = hue - std::floor(hue);
  const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  double r = v, g = t, b = p;
  switch (sector) {
    case 0:
      r = v;
      g = t;
      b = p;
      break;
    case 1:
      r = q;
      g = v;
      b = p;
      break;
    case 2:
      r = p;
      g = v;
      b = t;
      break;
    case 3:
      r = p;
      g = q;
      b = v;
      break;
    case 4:
      r = t;
      g = p;
      b = v;
      break;
    default:
      r = v;
      g = p;
      b = q;
      break;
  }
  // Rounds each channel from [0, 1] to the nearest byte. The result is in red, green, blue order,
  // which is why the timeline swaps it for OpenCV's BGR.
  auto byte = [](double x) { return static_cast<uchar>(std::lround(x * 255)); };
  return cv::Vec3b(byte(r), byte(g), byte(b));
}

// Once the sample is full, only a similarity strictly below the highest kept one gets in. A tie
// with the highest is refused, so earlier frames win ties.
bool RunReport::Sample::Wants(double similarity) const {
  return heap.size() < kSample || similarity < heap.front().similarity;
}

// `higher` makes a max-heap, whose front is the most similar and, of equal similarity, the latest
// entry. Pushing then popping the front keeps the kSample least similar entries.
void RunReport::Sample::Add(Match match) {
  auto higher = [](const Match& a, const Match& b) {
    return a.similarity != b.similarity ? a.similarity < b.similarity : a.order < b.order;
  };
  heap.push_back(std::move(match));
  std::push_heap(heap.begin(), heap.end(), higher);
  // The heap exceeds kSample by at most one, right after this push.
  if (heap.size() > kSample) {
    std::pop_heap(heap.begin(), heap.end(), higher);
    heap.pop_back();
  }
}

// The heap is copied, so the sample stays a valid heap. Sorting gives least similar first, with
// ties in the order the frames were counted.
std::vector<RunReport::Match> RunReport::Sample::Sorted() const {
  std::vector<Match> sorted = heap;
  std::sort(sorted.begin(), sorted.end(), [](const Match& a, const Match& b) {
    return a.similarity != b.similarity ? a.similarity < b.similarity : a.order < b.order;
  });
  return sorted;
}

// BeginVideo must be called before Count, which appends to videos_.back().
void RunReport::BeginVideo(const std::string& video) { videos_.push_back(Video{video, {}}); }

// Records one place per frame: the new place it recorded, -1 when none, or the place it was
// recognised as. Only recognitions are counted and sampled.
void RunReport::Count(const Recognition& found, int64_t frame, LazyPicture& picture,
                      bool falsePositive) {
  Video& video = videos_.back();
  // The counter advances for every frame, recorded or not, so it orders frames across all videos
  // and breaks ties in the samples.
  const int64_t order = order_++;
  if (found.newLocation) {
    video.places.push_back(*found.newLocation);
    return;
  }
  if (!found.location) {
    video.places.push_back(-1);
    return;
  }
  video.places.push_back(*found.location);
  ++recognisedAs_[*found.location];
  const double similarity = found.similarity.value_or(0);
  ++matches_.seen;
  if (falsePositive) ++falsePositives_.seen;
  // Both checks are made before the frame's JPEG is asked for, so picture.Jpeg() runs only for
  // frames that enter a sample.
  const bool wanted = matches_.Wants(similarity);
  const bool wrongWanted = falsePositive && falsePositives_.Wants(similarity);
  if (!wanted && !wrongWanted) return;
  Match match{similarity, order, videos_.size() - 1, frame, *found.location, picture.Jpeg()};
  // The false-positive sample gets a copy first, because the match is then moved into matches_.
  if (wrongWanted) falsePositives_.Add(match);
  if (wanted) matches_.Add(std::move(match));
}

// One column per frame, or per group of consecutive frames when a video has more than
// kTimelineColumns frames; each column is `step` pixels wide. It requires a non-empty video, since
// `columns` would be zero; AppendTimelines skips empty ones.
std::string RunReport::TimelinePng(const Video& video) const {
  const int64_t frames = static_cast<int64_t>(video.places.size());
  const int columns = static_cast<int>(std::min<int64_t>(frames, kTimelineColumns));
  // Ceiling division, so `columns` groups cover all the frames.
  const int64_t group = (frames + columns - 1) / columns;
  // Short videos get wider columns, so every timeline is close to kTimelineColumns pixels wide;
  // with half that many frames each column is 2 pixels.
  const int step = std::max(1, kTimelineColumns / columns);
  cv::Mat image(kTimelineHeight, columns * step, CV_8UC3);
  std::unordered_map<int64_t, int> votes;
  for (int c = 0; c < columns; ++c) {
    // The place most of the group's frames show; of equal counts the first.
    votes.clear();
    int64_t best = -1;
    int bestVotes = 0;
    for (int64_t f = c * group; f < std::min(frames, (c + 1) * group); ++f) {
      const int n = ++votes[video.places[f]];
      if (n > bestVotes) {
        best = video.places[f];
        bestVotes = n;
      }
    }
    const cv::Vec3b rgb = best < 0 ? kNoPlaceRgb : PlaceColour(static_cast<uint32_t>(best));
    // The scalar is in BGR order, the order of the Mat that PngBytes encodes.
    image(cv::Rect(c * step, 0, step, kTimelineHeight)).setTo(cv::Scalar(rgb[2], rgb[1], rgb[0]));
  }
  return Png(image);
}

// Which places the page shows, and how.
struct RunReport::Shown {
  std::vector<uint32_t> locations;  // every place of the map, ascending
  // Places this run recorded or recognised that the map no longer holds: a
  // later frame with the same ids replaced them under its own index. The
  // timelines show their colours, so the page shows them too.
  std::vector<uint32_t> replaced;
  // The places shown with their pictures: all of them, or the most
  // recognised when there are too many. Ascending.
  std::vector<uint32_t> pictures;
  // The places whose picture is in the page's style, as class "p<location>".
  std::unordered_map<uint32_t, bool> hasPicture;
  // The other places of the map in the list, ascending, and how many are
  // left out of it (of them, how many this run recorded or recognised).
  std::vector<uint32_t> listed;
  size_t unlisted = 0;
  size_t unlistedSeen = 0;

  // Only valid after AppendStyle, which sets hasPicture for the places whose CSS class it wrote;
  // any other place shows a "no picture" box.
  std::string Picture(uint32_t location) const {
    if (hasPicture.count(location) > 0) {
      return "<div class=\"pic p" + std::to_string(location) + "\" title=\"place " +
             std::to_string(location) + "\"></div>";
    }
    return "<div class=\"none\">no picture</div>";
  }
};

namespace {

// A negative location is a frame without a place, and gets the timeline's grey.
std::string Swatch(int64_t location) {
  return "<span class=\"swatch\" style=\"background:" +
         std::string(location < 0 ? kNoPlace : Hex(PlaceColour(static_cast<uint32_t>(location)))) +
         "\"></span>";
}

// Where a place came from, as the page says it.
std::string Origin(const PlaceMap& places, uint32_t location, const char* unknown) {
  // Places without a recorded origin show the caller's `unknown` text.
  const PlaceOrigin* origin = places.origins().Find(location);
  return origin != nullptr ? NameOnPage(origin->video) + ", frame " + std::to_string(origin->frame)
                           : std::string(unknown);
}

}  // namespace

// Uses find rather than operator[], so a place never recognised reads 0 without being added to the
// map.
long long RunReport::RecognisedAs(uint32_t location) const {
  const auto it = recognisedAs_.find(location);
  return it == recognisedAs_.end() ? 0LL : it->second;
}

// Every list this builds is ascending by id, so set_difference and binary_search can run on them.
RunReport::Shown RunReport::ChooseShown(const PlaceMap& places) const {
  Shown shown;
  std::vector<uint32_t>& locations = shown.locations;
  // Walks the map's linked list of entries and collects each node's value, in list order; the sort
  // below makes it ascending.
  for (const auto* node = places.strings().entries->head; node != nullptr; node = node->next) {
    locations.push_back(node->value.data);
  }
  std::sort(locations.begin(), locations.end());
  std::vector<uint32_t> seen;
  for (const Video& v : videos_) {
    for (const int64_t place : v.places) {
      if (place >= 0) seen.push_back(static_cast<uint32_t>(place));
    }
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  // Places the videos hold that the map lacks. This includes places recorded in this run and later
  // replaced.
  std::set_difference(seen.begin(), seen.end(), locations.begin(), locations.end(),
                      std::back_inserter(shown.replaced));
  // At most kMaxPlacePictures replaced places are shown: the lowest ids, since the list is
  // ascending.
  if (shown.replaced.size() > kMaxPlacePictures) shown.replaced.resize(kMaxPlacePictures);
  shown.pictures = locations;
  if (shown.pictures.size() > kMaxPlacePictures) {
    // The stable sort starts from ascending ids, so places with equal counts keep the lower id.
    // The cut keeps the most recognised, and the sort after it restores ascending order.
    std::stable_sort(shown.pictures.begin(), shown.pictures.end(),
                     [&](uint32_t a, uint32_t b) { return RecognisedAs(a) > RecognisedAs(b); });
    shown.pictures.resize(kMaxPlacePictures);
    std::sort(shown.pictures.begin(), shown.pictures.end());
  }
  // The list: the places this run saw, the most recognised first, then the
  // map's others, up to kMaxListedPlaces.
  std::vector<uint32_t> others;
  std::set_difference(locations.begin(), locations.end(), shown.pictures.begin(),
                      shown.pictures.end(), std::back_inserter(others));
  if (others.size() > kMaxListedPlaces) {
    auto seenInRun = [&](uint32_t location) {
      return std::binary_search(seen.begin(), seen.end(), location);
    };
    // The stable partition puts the places seen in this run first, still ascending. Only that part
    // is then ordered by recognition count, so the cut keeps seen places first.
    const auto runs = std::stable_partition(others.begin(), others.end(), seenInRun);
    std::stable_sort(others.begin(), runs,
                     [&](uint32_t a, uint32_t b) { return RecognisedAs(a) > RecognisedAs(b); });
    const auto inRun = static_cast<size_t>(runs - others.begin());
    shown.unlisted = others.size() - kMaxListedPlaces;
    // Every kept place is a seen one whenever more than kMaxListedPlaces were seen, so the seen
    // ones left out are the excess.
    shown.unlistedSeen = inRun > kMaxListedPlaces ? inRun - kMaxListedPlaces : 0;
    others.resize(kMaxListedPlaces);
    std::sort(others.begin(), others.end());
  }
  shown.listed = std::move(others);
  return shown;
}

void RunReport::AppendStyle(const PlaceMap& places, Shown* shown, std::string* page) const {
  *page +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>Placetrace report</title>\n<style>\n"
      "body{font:14px/1.35 sans-serif;margin:16px 20px;color:#222;background:#fff}\n"
      "h1{font-size:22px;margin:0 0 8px}h2{font-size:17px;margin:22px 0 8px}\n"
      "table.run td{padding:1px 14px 1px 0;vertical-align:top}\n"
      "table.list{border-collapse:collapse}table.list td,table.list th{padding:1px 10px;"
      "text-align:left}\n"
      ".timeline{display:block;max-width:100%;margin:2px 0 10px;image-rendering:pixelated}\n"
      ".grid{display:flex;flex-wrap:wrap;gap:10px}\n"
      ".card{width:164px;font-size:12px}\n"
      ".pic{display:block;border:2px solid ";
  *page += kPictureBorder;
  *page +=
      ";background-repeat:no-repeat}\n"
      ".none{display:block;width:160px;height:90px;background:#f2f2f2;color:#888;"
      "text-align:center;line-height:90px;border:2px solid #f2f2f2}\n"
      ".swatch{display:inline-block;width:12px;height:12px;vertical-align:-1px;"
      "margin-right:4px}\n"
      ".pair{display:flex;gap:6px;align-items:flex-start;font-size:12px;margin:0 14px 12px 0}\n"
      ".pairs{display:flex;flex-wrap:wrap}\n"
      ".wrong{color:#b00000;font-weight:bold}\n";
  // Every place's picture once, as a class the place list and the matches
  // use; places in a sample need their pictures too.
  std::vector<uint32_t> pictured = shown->pictures;
  pictured.insert(pictured.end(), shown->replaced.begin(), shown->replaced.end());
  // Places that appear only in a sample still need their class, because AppendPairs shows each
  // match's place picture.
  for (const Sample* sample : {&matches_, &falsePositives_}) {
    for (const Match& m : sample->heap) pictured.push_back(m.location);
  }
  std::sort(pictured.begin(), pictured.end());
  pictured.erase(std::unique(pictured.begin(), pictured.end()), pictured.end());
  // Each thumbnail is embedded once as a CSS background, however many cards and pairs refer to it.
  // A place without a thumbnail, or one CheckThumbnail refuses, gets no class, and its reason is
  // dropped.
  for (const uint32_t location : pictured) {
    const PlaceOrigin* origin = places.origins().Find(location);
    if (origin == nullptr || origin->thumbnail == nullptr) continue;
    std::string why;
    int width = 0, height = 0;
    if (!CheckThumbnail(origin->thumbnail->data(), origin->thumbnail->size(), &why, &width,
                        &height)) {
      continue;
    }
    // The class's size comes from the check's reading of the JPEG header, not from a decode.
    shown->hasPicture[location] = true;
    *page += ".p" + std::to_string(location) + "{width:" + std::to_string(width) +
             "px;height:" + std::to_string(height) +
             "px;background-image:url(data:image/jpeg;base64," + Base64(*origin->thumbnail) +
             ")}\n";
  }
  *page += "</style></head><body>\n<h1>Placetrace report</h1>\n";
}

void RunReport::AppendRun(const Shown& shown, const RunSummary& summary, std::string* page) const {
  *page += "<table class=\"run\">\n";
  // Names and values go in unescaped, so every caller passes text that is already escaped or is
  // only digits.
  auto row = [&](const std::string& name, const std::string& value) {
    *page += "<tr><td>" + name + "</td><td>" + value + "</td></tr>\n";
  };
  std::string videoList;
  for (const Video& v : videos_) {
    if (!videoList.empty()) videoList += ", ";
    videoList += NameOnPage(v.name) + " (" + std::to_string(v.places.size()) + " frames)";
  }
  row("videos", videoList.empty() ? "none" : videoList);
  row("frames", std::to_string(summary.frames));
  row("places recorded", std::to_string(summary.recorded));
  row("frames recognised", std::to_string(summary.recognised));
  row("places in the map",
      std::to_string(shown.locations.size()) + (summary.placesFile.empty()
                                                    ? std::string(" (no map file)")
                                                    : " (" + NameOnPage(summary.placesFile) + ")"));
  row("threshold", Format("%g", summary.threshold));
  row("frame width", summary.width == 0 ? std::string("as the frames came")
                                        : std::to_string(summary.width) + " pixels");
  // A cell count of 0 or 1 means boxes were counted over the whole frame.
  row("boxes counted over", summary.cells <= 1 ? std::string("the whole frame")
                                               : "a " + std::to_string(summary.cells) + " x " +
                                                     std::to_string(summary.cells) + " grid");
  row("command line", "<code>" + Escaped(summary.commandLine) + "</code>");
  row("started", Escaped(summary.startedAt));
  row("took", Format("%.2f s", summary.seconds));
  *page += "</table>\n";
}

void RunReport::AppendTimelines(std::string* page) const {
  *page +=
      "<h2>Timelines</h2>\n<p>One column per frame, coloured by the place it was "
      "recognised or recorded as (grey: none); a colour that comes back is a revisit.";
  bool grouped = false;
  // The note about grouped columns appears only when at least one video is long enough to be
  // grouped.
  for (const Video& v : videos_) grouped = grouped || v.places.size() > kTimelineColumns;
  if (grouped) {
    *page += " A video of more than " + std::to_string(kTimelineColumns) +
             " frames has a column per group of frames, coloured by the place most of them show.";
  }
  *page += "</p>\n";
  for (const Video& v : videos_) {
    *page +=
        "<div>" + NameOnPage(v.name) + ", " + std::to_string(v.places.size()) + " frames</div>\n";
    // An empty video gets its name but no image, which also keeps TimelinePng from dividing by
    // zero columns.
    if (v.places.empty()) continue;
    const int columns = static_cast<int>(std::min<size_t>(v.places.size(), kTimelineColumns));
    // The same width TimelinePng computes, so the img attributes match the PNG it embeds.
    const int width = columns * std::max(1, kTimelineColumns / columns);
    *page += "<img class=\"timeline\" width=\"" + std::to_string(width) + "\" height=\"" +
             std::to_string(kTimelineHeight) + "\" alt=\"timeline of " +
             Escaped(ShortName(v.name)) + "\" src=\"data:image/png;base64," +
             Base64(TimelinePng(v)) + "\">\n";
  }
}

void RunReport::AppendPlaces(const PlaceMap& places, const Shown& shown, std::string* page) const {
  const std::vector<uint32_t>& locations = shown.locations;
  *page += "<h2>Places (" + std::to_string(locations.size()) + ")</h2>\n";
  // The intro appears only when some places had to be left out of the picture grid.
  if (shown.pictures.size() < locations.size()) {
    *page += "<p>The " + std::to_string(shown.pictures.size()) +
             " places recognised most often, with their pictures; " +
             (shown.unlisted == 0 ? std::string("the others are listed below")
                                  : std::to_string(shown.listed.size()) +
                                        " of the others are listed below, those this run "
                                        "recorded or recognised first") +
             ".</p>\n";
  }
  auto card = [&](uint32_t location, const char* note) {
    *page += "<div class=\"card\">" + shown.Picture(location) + Swatch(location) + "place " +
             std::to_string(location) + note + "<br>" +
             Origin(places, location, "origin not known") + "<br>" +
             Recognised(RecognisedAs(location)) + "</div>\n";
  };
  *page += "<div class=\"grid\">\n";
  for (const uint32_t location : shown.pictures) card(location, "");
  *page += "</div>\n";
  if (!shown.replaced.empty()) {
    *page +=
        "<p>Recorded or recognised in this run but no longer in the map (a later frame "
        "with the same ids replaced each under its own index):</p>\n<div class=\"grid\">\n";
    for (const uint32_t location : shown.replaced) card(location, " (replaced)");
    *page += "</div>\n";
  }
  // The table lists the places not in the grid. It is empty when `listed` is, which happens when
  // every listed place was already shown.
  if (shown.pictures.size() < locations.size()) {
    *page +=
        "<table class=\"list\"><tr><th>place</th><th>from</th><th>frames recognised</th></tr>\n";
    for (const uint32_t location : shown.listed) {
      *page += "<tr><td>" + Swatch(location) + std::to_string(location) + "</td><td>" +
               Origin(places, location, "not known") + "</td><td>" +
               std::to_string(RecognisedAs(location)) + "</td></tr>\n";
    }
    *page += "</table>\n";
  }
  // `unlisted` is non-zero only when ChooseShown cut the list at kMaxListedPlaces.
  if (shown.unlisted > 0) {
    *page += "<p>" + std::to_string(shown.unlisted) +
             (shown.unlisted == 1 ? " more place of the map is" : " more places of the map are") +
             " not listed" +
             (shown.unlistedSeen > 0
                  ? ", " + std::to_string(shown.unlistedSeen) + " of them seen in this run"
                  : std::string()) +
             ".</p>\n";
  }
}

void RunReport::AppendEvaluation(const RunSummary& summary, std::string* page) const {
  // Without an evaluation string, neither this section nor the false-positive section is written.
  if (summary.evaluation.empty()) return;
  *page += "<h2>Evaluation against the ground truth</h2>\n<p><code>evaluation: " +
           Escaped(summary.evaluation) + "</code></p>\n";
  if (!summary.curve.empty()) {
    const cv::Mat plot = PrCurvePlot::Draw(summary.curve, summary.threshold,
                                           "precision-recall, thresholds 0.30-0.99");
    *page += "<img alt=\"precision-recall curve\" width=\"" + std::to_string(plot.cols) +
             "\" height=\"" + std::to_string(plot.rows) + "\" src=\"data:image/png;base64," +
             Base64(Png(plot)) + "\">\n";
  }
}

void RunReport::AppendPairs(const Sample& sample, bool wrong, const Shown& shown,
                            std::string* page) const {
  *page += "<div class=\"pairs\">\n";
  // Each match embeds its own frame JPEG directly, beside the shared class picture of the place it
  // was matched to.
  for (const Match& m : sample.Sorted()) {
    *page += "<div class=\"pair\"><img class=\"pic\" alt=\"frame\" src=\"data:image/jpeg;base64," +
             Base64(m.jpeg) + "\">" + shown.Picture(m.location) + "<div>" +
             NameOnPage(videos_[m.video].name) + "<br>frame " + std::to_string(m.frame) + "<br>" +
             Swatch(m.location) + "place " + std::to_string(m.location) + "<br>similarity " +
             Format("%.4f", m.similarity) +
             (wrong ? "<br><span class=\"wrong\">wrong place</span>" : "") + "</div></div>\n";
  }
  *page += "</div>\n";
}

void RunReport::AppendSamples(const Shown& shown, const RunSummary& summary,
                              std::string* page) const {
  // False positives are only known when there is ground truth to evaluate against.
  if (!summary.evaluation.empty()) {
    *page += "<h2>False positives (" + std::to_string(falsePositives_.seen) + ")</h2>\n";
    if (falsePositives_.seen == 0) {
      *page += "<p>None: every counted match was of the right place.</p>\n";
    } else {
      *page += "<p>Each frame beside the place it was taken for, the least similar first" +
               std::string(falsePositives_.seen > static_cast<long long>(kSample)
                               ? " (the " + std::to_string(kSample) + " least similar)"
                               : "") +
               ".</p>\n";
      AppendPairs(falsePositives_, true, shown, page);
    }
  }
  *page += "<h2>Matches, the least similar first</h2>\n";
  if (matches_.seen == 0) {
    *page += "<p>No frame was recognised.</p>\n";
  } else {
    *page += "<p>Each recognised frame beside the place it was recognised as" +
             std::string(matches_.seen > static_cast<long long>(kSample)
                             ? ": the " + std::to_string(kSample) + " least similar of " +
                                   std::to_string(matches_.seen)
                             : "") +
             ".</p>\n";
    AppendPairs(matches_, false, shown, page);
  }
}

std::string RunReport::Page(const PlaceMap& places, const RunSummary& summary) const {
  std::string page;
  // Reserving 1 MiB up front saves early reallocations, since every picture is appended as base64.
  page.reserve(1 << 20);
  Shown shown = ChooseShown(places);
  // This must run before AppendPlaces and AppendSamples, because it sets hasPicture, which
  // Shown::Picture reads.
  AppendStyle(places, &shown, &page);
  AppendRun(shown, summary, &page);
  AppendTimelines(&page);
  AppendPlaces(places, shown, &page);
  AppendEvaluation(summary, &page);
  AppendSamples(shown, summary, &page);
  page += "</body></html>\n";
  return page;
}

}  // namespace placefinder
