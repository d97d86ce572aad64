#include "ImageBytes.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Thumbnail.h"

namespace placefinder {

namespace {

cv::Mat Decode(const std::string& bytes, int flags) {
  return cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), flags);
}

// A picture with smooth areas and sharp edges, of odd size, so that rows
// are not padded to a round width.
cv::Mat Picture(int type) {
  cv::Mat picture(37, 53, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(4 * x), static_cast<uchar>(6 * y),
                                              static_cast<uchar>(x < 20 ? 30 : 220));
    }
  }
  if (type == CV_8UC1) cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
  return picture;
}

TEST(ImageBytesTest, PngGivesBackEveryPixel) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    const cv::Mat picture = Picture(type);
    const cv::Mat back = Decode(PngBytes(picture), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.size(), picture.size());
    ASSERT_EQ(back.type(), type);
    EXPECT_EQ(cv::norm(back, picture, cv::NORM_INF), 0.0);
    // A view into a larger image (rows not contiguous) encodes as itself.
    const cv::Mat part = picture(cv::Rect(3, 2, 20, 30));
    EXPECT_EQ(cv::norm(Decode(PngBytes(part), cv::IMREAD_UNCHANGED), part, cv::NORM_INF), 0.0);
  }
}

TEST(ImageBytesTest, JpegIsTheFileTheImageCodecsWrite) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    for (const int quality : {30, 80, 95}) {
      SCOPED_TRACE(quality);
      const cv::Mat picture = Picture(type);
      const std::string bytes = JpegBytes(picture, quality);
      std::vector<uchar> expected;
      ASSERT_TRUE(cv::imencode(".jpg", picture, expected, {cv::IMWRITE_JPEG_QUALITY, quality}));
      EXPECT_EQ(bytes, std::string(expected.begin(), expected.end()));
      const cv::Mat back = Decode(bytes, cv::IMREAD_UNCHANGED);
      ASSERT_EQ(back.size(), picture.size());
      EXPECT_EQ(back.type(), type);
    }
  }
}

// A JPEG file taken apart: its segments from the one after the start marker
// up to the scan header, each whole (marker, length, contents), and the rest
// (the scans and the end marker).
struct JpegParts {
  std::vector<std::string> headers;
  std::string scans;

  std::string Joined() const {
    std::string bytes = "\xFF\xD8";
    for (const std::string& header : headers) bytes += header;
    return bytes + scans;
  }
  // The index of the first header with the marker code `code`.
  size_t Find(unsigned char code) const {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (static_cast<unsigned char>(headers[i][1]) == code) return i;
    }
    ADD_FAILURE() << "no marker " << static_cast<int>(code);
    return 0;
  }
};

JpegParts Split(const std::string& jpeg) {
  JpegParts parts;
  size_t at = 2;
  while (static_cast<unsigned char>(jpeg[at + 1]) != 0xDA) {
    const size_t length = static_cast<size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8 |
                          static_cast<unsigned char>(jpeg[at + 3]);
    parts.headers.push_back(jpeg.substr(at, 2 + length));
    at += 2 + length;
  }
  parts.scans = jpeg.substr(at);
  return parts;
}

// A frame header of `width` x `height` pixels, like `frame` otherwise.
std::string Resized(std::string frame, int width, int height) {
  frame[5] = static_cast<char>(height >> 8);
  frame[6] = static_cast<char>(height & 0xFF);
  frame[7] = static_cast<char>(width >> 8);
  frame[8] = static_cast<char>(width & 0xFF);
  return frame;
}

std::string Encoded(const cv::Mat& image, const std::vector<int>& params) {
  std::vector<uchar> jpeg;
  EXPECT_TRUE(cv::imencode(".jpg", image, jpeg, params));
  return std::string(jpeg.begin(), jpeg.end());
}

cv::Mat Noise(int rows, int cols, int type, int seed) {
  cv::Mat image(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 255);
  return image;
}

// A picture that a check reading a length after every marker took as 160 x
// 120 pixels, and a decoder takes as 30000 x 30000: a restart marker, which
// has no length, then two bytes that such a check read as one, leading it
// into a comment that holds a small frame header; the decoder skips the two
// bytes, passes over the comment and meets the real frame header.
std::string RestartMarkerHidingAHugeFrame() {
  JpegParts parts = Split(Encoded(Noise(8, 8, CV_8UC1, 1), {}));
  const size_t sof = parts.Find(0xC0);
  const std::string small = Resized(parts.headers[sof], 160, 120);
  parts.headers[sof] = Resized(parts.headers[sof], 30000, 30000);
  const size_t comment = 2 + small.size();
  std::string hiding = "\xFF\xD0";
  hiding += std::string("\x00\x06", 2);  // read as a length, it leads onto `small`
  hiding += "\xFF\xFE";
  hiding += static_cast<char>(comment >> 8);
  hiding += static_cast<char>(comment & 0xFF);
  hiding += small;
  parts.headers.insert(parts.headers.begin(), hiding);
  return parts.Joined();
}

// Every crafted picture is refused, by the check with its reason and by the
// decoder; ordinary pictures, and the odd things a decoder reads the same
// way as the check (fill bytes, a stray restart marker, bytes it skips), are
// accepted and decode to what OpenCV's decoder makes of them.
TEST(ImageBytesTest, DecodesOnlyThumbnailsThatPassTheCheck) {
  const std::string gray = Encoded(Noise(90, 120, CV_8UC1, 2), {});
  const std::string colour = Encoded(Noise(120, 160, CV_8UC3, 3), {});
  const std::string progressive =
      Encoded(Noise(37, 53, CV_8UC3, 4), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  auto changed = [&](const std::string& jpeg, auto change) {
    JpegParts parts = Split(jpeg);
    change(parts);
    return parts.Joined();
  };
  auto frameCode = [](unsigned char code) {
    return
        [code](JpegParts& parts) { parts.headers[parts.Find(0xC0)][1] = static_cast<char>(code); };
  };
  const std::string end = "\xFF\xD9";
  struct Case {
    const char* name;
    std::string jpeg;
    const char* why;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"gray", gray, nullptr},
      {"colour", colour, nullptr},
      {"progressive", progressive, nullptr},
      {"fill bytes before markers",
       changed(colour,
               [](JpegParts& p) {
                 for (std::string& h : p.headers) h.insert(0, "\xFF\xFF");
               }),
       nullptr},
      {"a restart marker between segments",
       changed(gray, [](JpegParts& p) { p.headers.insert(p.headers.begin() + 1, "\xFF\xD3"); }),
       nullptr},
      {"extended sequential", changed(gray, frameCode(0xC1)), "extended sequential"},
      {"a restart marker hiding a huge frame", RestartMarkerHidingAHugeFrame(),
       "30000 x 30000 pixels"},
      {"bytes between segments, which the decoder skips",
       changed(colour,
               [](JpegParts& p) {
                 for (size_t i = 1; i < p.headers.size(); ++i) {
                   p.headers[i].insert(0, std::string("\x00\xFF\x00 ab", 6));
                 }
               }),
       nullptr},
      {"huge",
       changed(gray,
               [](JpegParts& p) {
                 p.headers[p.Find(0xC0)] = Resized(p.headers[p.Find(0xC0)], 30000, 30000);
               }),
       "30000 x 30000 pixels"},
      {"a second frame header before the scan",
       changed(gray,
               [](JpegParts& p) {
                 p.headers.push_back(Resized(p.headers[p.Find(0xC0)], 30000, 30000));
               }),
       "more than one JPEG frame header"},
      {"a second frame header after the scan",
       changed(gray,
               [&](JpegParts& p) {
                 const std::string huge = Resized(p.headers[p.Find(0xC0)], 30000, 30000);
                 p.scans.insert(p.scans.size() - 2, huge);
               }),
       "more than one JPEG frame header"},
      {"12-bit", changed(gray, [](JpegParts& p) { p.headers[p.Find(0xC0)][4] = 12; }),
       "12-bit samples"},
      {"arithmetic-coded sequential", changed(gray, frameCode(0xC9)), "arithmetic-coded"},
      {"arithmetic-coded progressive", changed(gray, frameCode(0xCA)), "arithmetic-coded"},
      {"lossless", changed(gray, frameCode(0xC3)), "lossless"},
      {"hierarchical", changed(gray, frameCode(0xC5)), "hierarchical"},
      {"arithmetic conditioning",
       changed(
           gray,
           [](JpegParts& p) { p.headers.push_back(std::string("\xFF\xCC\x00\x04\x00\x10", 6)); }),
       "arithmetic-coded"},
      {"an unknown marker",
       changed(gray, [](JpegParts& p) { p.headers.push_back(std::string("\xFF\xF0\x00\x02", 4)); }),
       "FF F0"},
      {"a second start marker",
       changed(gray, [](JpegParts& p) { p.headers.insert(p.headers.begin(), "\xFF\xD8"); }),
       "second JPEG start marker"},
      {"data after the end marker", gray + "data" + end, "data after its JPEG end marker"},
      {"a scan before the frame header",
       changed(gray,
               [](JpegParts& p) {
                 const size_t sof = p.Find(0xC0);
                 p.scans.insert(p.scans.size() - 2, p.headers[sof]);
                 p.headers.erase(p.headers.begin() + static_cast<long>(sof));
               }),
       "scan before its frame header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    int width = 0, height = 0;
    const bool ok = CheckThumbnail(c.jpeg.data(), c.jpeg.size(), &why, &width, &height);
    std::string decodeWhy;
    const cv::Mat picture = DecodeThumbnail(c.jpeg, &decodeWhy);
    if (c.why == nullptr) {
      EXPECT_TRUE(ok) << why;
      EXPECT_FALSE(picture.empty()) << decodeWhy;
      const cv::Mat expected = Decode(c.jpeg, cv::IMREAD_COLOR);
      if (picture.size() != expected.size()) {
        ADD_FAILURE() << picture.size() << " is not " << expected.size();
        continue;
      }
      EXPECT_EQ(cv::Size(width, height), expected.size());
      EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0.0);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_TRUE(picture.empty());
      EXPECT_EQ(decodeWhy, why);
    }
  }
  // A picture without coded data passes the check, which reads headers, and
  // the decoder refuses it.
  JpegParts headers = Split(gray);
  headers.scans = end;
  const std::string noScan = headers.Joined();
  std::string why;
  EXPECT_TRUE(CheckThumbnail(noScan.data(), noScan.size(), &why)) << why;
  EXPECT_TRUE(DecodeThumbnail(noScan, &why).empty());
  EXPECT_NE(why.find("libjpeg cannot decode it"), std::string::npos) << why;
}

// The decoder compares libjpeg's own reading of the header with the size it
// is told before it allocates anything of the picture's size, so that a
// check that read another frame header than libjpeg cannot make it decode a
// huge picture.
TEST(ImageBytesTest, DecodeJpegRefusesAnotherSizeThanItWasTold) {
  const std::string hiding = RestartMarkerHidingAHugeFrame();
  std::string why;
  EXPECT_TRUE(DecodeJpeg(hiding.data(), hiding.size(), 160, 120, &why).empty());
  EXPECT_EQ(why, "libjpeg reads it as 30000 x 30000 pixels, not 160 x 120");
  const std::string jpeg = Encoded(Noise(37, 53, CV_8UC3, 5), {});
  EXPECT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), 52, 37, &why).empty());
  EXPECT_NE(why.find("53 x 37 pixels, not 52 x 37"), std::string::npos) << why;
  EXPECT_EQ(DecodeJpeg(jpeg.data(), jpeg.size(), 53, 37, &why).size(), cv::Size(53, 37));
  const std::string notJpeg = "not a picture";
  EXPECT_TRUE(DecodeJpeg(notJpeg.data(), notJpeg.size(), 53, 37, &why).empty());
  EXPECT_NE(why.find("libjpeg cannot decode it"), std::string::npos) << why;
}

// Differential: whatever the check accepts of a picture with bytes changed
// (markers, fill bytes, lengths and stuffing among them), libjpeg reads as a
// picture of the size the check read, or not at all.
TEST(ImageBytesTest, CheckAndLibjpegAgreeOnTheSizeOfChangedPictures) {
  const std::vector<std::string> pictures = {
      RestartMarkerHidingAHugeFrame(),
      Encoded(Noise(24, 40, CV_8UC1, 6), {}),
      Encoded(Noise(30, 20, CV_8UC3, 7), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
  };
  const unsigned char likely[] = {0xFF, 0x00, 0xD0, 0xD8, 0xD9, 0xDA, 0xC0, 0xC2, 0x75, 0x30};
  cv::RNG rng(11);
  int accepted = 0;
  for (const std::string& original : pictures) {
    for (int i = 0; i < 3000; ++i) {
      std::string bytes = original;
      const int changes = rng.uniform(1, 4);
      for (int k = 0; k < changes; ++k) {
        const char value = static_cast<char>(rng.uniform(0, 2) == 0 ? likely[rng.uniform(0, 10)]
                                                                    : rng.uniform(0, 256));
        // Mostly among the headers, where sizes are read.
        const int range = rng.uniform(0, 4) == 0 ? static_cast<int>(bytes.size()) : 200;
        const size_t at = static_cast<size_t>(rng.uniform(0, range));
        if (rng.uniform(0, 3) == 0) {
          bytes.insert(at, 1, value);
        } else {
          bytes[at] = value;
        }
      }
      std::string why;
      int width = 0, height = 0;
      if (!CheckThumbnail(bytes.data(), bytes.size(), &why, &width, &height)) continue;
      ++accepted;
      DecodeJpeg(bytes.data(), bytes.size(), width, height, &why);
      EXPECT_EQ(why.find("libjpeg reads it as"), std::string::npos) << why;
    }
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace

}  // namespace placefinder
