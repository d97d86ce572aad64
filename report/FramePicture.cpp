/*
 * Turns a decoded frame into the small BGR picture kept for a place and encodes it as JPEG at a
 * fixed quality. SmallPicture has to come first, because EncodePicture asserts that neither side
 * exceeds kMaxThumbnailSide.
 */
#include "FramePicture.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "ImageBytes.h"

namespace placefinder {

namespace {

// Pictures of 160 pixels at this quality take 4 to 8 KiB and show a place
// well enough to tell it from another.
constexpr int kJpegQuality = 80;

}  // namespace

cv::Mat SmallPicture(const cv::Mat& frame) {
  CV_Assert(!frame.empty() && frame.depth() == CV_8U);
  cv::Mat colour;
  if (frame.channels() == 1) {
    cv::cvtColor(frame, colour, cv::COLOR_GRAY2BGR);
  } else if (frame.channels() == 4) {
    cv::cvtColor(frame, colour, cv::COLOR_BGRA2BGR);
  } else {
    colour = frame;
  }
  const int longest = std::max(colour.cols, colour.rows);
  // clone makes sure the result never shares pixels with the caller's frame. Without it, a
  // 3-channel frame already small enough would be returned as the same data.
  if (longest <= kMaxThumbnailSide) return colour.clone();
  const double scale = static_cast<double>(kMaxThumbnailSide) / longest;
  // Example with a side limit of 160: a 1920 x 1080 frame gives scale 1/12 and a 160 x 90 picture.
  // The clamp keeps a very thin frame from rounding to a side of 0.
  const cv::Size size(
      std::clamp(static_cast<int>(std::lround(colour.cols * scale)), 1, kMaxThumbnailSide),
      std::clamp(static_cast<int>(std::lround(colour.rows * scale)), 1, kMaxThumbnailSide));
  cv::Mat small;
  cv::resize(colour, small, size, 0, 0, cv::INTER_AREA);
  return small;
}

std::string EncodePicture(const cv::Mat& picture) {
  CV_Assert(picture.cols <= kMaxThumbnailSide && picture.rows <= kMaxThumbnailSide);
  return JpegBytes(picture, kJpegQuality);
}

}  // namespace placefinder
