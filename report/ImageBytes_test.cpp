#include "ImageBytes.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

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

}  // namespace

}  // namespace placefinder
