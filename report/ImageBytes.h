// ImageBytes: pictures encoded as JPEG or PNG files in memory, through the
// system's libjpeg and libpng, for the map's thumbnails and the report's
// images. A program that only writes pictures need not load an image-codec
// framework with every format it knows.

#ifndef REPORT_IMAGEBYTES_H_
#define REPORT_IMAGEBYTES_H_

#include <cstddef>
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

// The picture of the JPEG file `size` bytes at `bytes`, 8-bit BGR, decoded
// only when libjpeg reads its header as a picture of exactly `width` x
// `height` pixels, 8-bit, 1 or 3 channels, not arithmetic-coded: the header
// is read and compared before anything of the picture's size is allocated.
// Otherwise, or when the decoder fails, empty with the reason in `why`.
// Damaged coded data decode as far as they go, as libjpeg decodes them.
cv::Mat DecodeJpeg(const void* bytes, size_t size, int width, int height, std::string* why);

// A place map's picture (placemap/Thumbnail.h), 8-bit BGR: checked by
// CheckThumbnail, then decoded by DecodeJpeg at the size the check read.
// Empty with the reason in `why` when either refuses it.
cv::Mat DecodeThumbnail(const std::string& jpeg, std::string* why);

}  // namespace placefinder

#endif  // REPORT_IMAGEBYTES_H_
