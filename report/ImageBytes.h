// ImageBytes: pictures encoded as JPEG or PNG files in memory, through the
// system's libjpeg and libpng, for the map's thumbnails and the report's
// images. A program that only writes pictures need not load an image-codec
// framework with every format it knows.

#ifndef REPORT_IMAGEBYTES_H_
#define REPORT_IMAGEBYTES_H_

#include <opencv2/core.hpp>
#include <string>

namespace placefinder {

// The JPEG file of `image` at `quality` (1 to 100), baseline, with the
// encoder's default chroma subsampling; empty when it cannot be encoded.
// REQUIRES: image is 8-bit BGR or gray, not empty.
std::string JpegBytes(const cv::Mat& image, int quality);

// The PNG file of `image` (8-bit RGB or gray), compressed for speed; empty
// when it cannot be encoded.
// REQUIRES: image is 8-bit BGR or gray, not empty.
std::string PngBytes(const cv::Mat& image);

}  // namespace placefinder

#endif  // REPORT_IMAGEBYTES_H_
