/*
 * Encodes OpenCV images to JPEG or PNG in memory through libjpeg and libpng, and decodes thumbnail
 * JPEGs back to BGR. Each library's error handler longjmps back to a setjmp in a helper that holds
 * only plain C objects. The public functions turn a failure into empty bytes, or into an empty Mat
 * with a reason in *why. The public encoders assert an 8-bit image of 1 or 3 channels.
 * DecodeThumbnail reads the expected size through CheckThumbnail before decoding at it.
 */
#include "ImageBytes.h"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "Thumbnail.h"

namespace placefinder {

namespace {

// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the encoder's set-up point instead.
struct JpegError {
  // manager must stay first, so that the jpeg_error_mgr pointer libjpeg hands back can be cast to
  // the whole JpegError in JumpBack.
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void JumpBack(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->back, 1);
}

// Replaces libjpeg's message printer, so warnings produce no output.
void Unheard(j_common_ptr) {}

// Everything the encoders touch between setjmp and a longjmp back lives in
// these functions' callers, so that no object with a destructor is skipped.
bool EncodeJpeg(const cv::Mat& image, int quality, unsigned char** data, unsigned long* size) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpBack;
  error.manager.output_message = Unheard;
  // setjmp returns non-zero after JumpBack. The compressor is then destroyed, and the buffer from
  // jpeg_mem_dest is left for the caller to free.
  if (setjmp(error.back) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, data, size);
  info.image_width = static_cast<JDIMENSION>(image.cols);
  info.image_height = static_cast<JDIMENSION>(image.rows);
  const bool gray = image.channels() == 1;
  info.input_components = gray ? 1 : 3;
  // JCS_EXT_BGR makes libjpeg read OpenCV's BGR byte order directly, with no converted copy.
  info.in_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // Rows are fetched one by one through ptr, so a Mat with padded rows is read correctly. The
    // const_cast only satisfies libjpeg's non-const row type.
    JSAMPROW row =
        const_cast<JSAMPROW>(image.ptr<unsigned char>(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// The header is read and checked before jpeg_start_decompress, which
// allocates by the picture's size. `picture` is allocated only after that.
bool DecodeJpegInto(const void* bytes, size_t size, int width, int height, cv::Mat* picture,
                    std::string* why) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpBack;
  error.manager.output_message = Unheard;
  // A message of libjpeg's is formatted into this buffer, which outlives the
  // jump; nothing with a destructor is made between setjmp and the jump.
  char message[JMSG_LENGTH_MAX] = "";
  if (setjmp(error.back) != 0) {
    (*info.err->format_message)(reinterpret_cast<j_common_ptr>(&info), message);
    jpeg_destroy_decompress(&info);
    *why = std::string("libjpeg cannot decode it: ") + message;
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, static_cast<const unsigned char*>(bytes), static_cast<unsigned long>(size));
  const char* refused = nullptr;
  char sizeRead[64] = "";
  // The header is refused unless it gives exactly the expected width and height, 8-bit precision,
  // Huffman coding and 1 or 3 components. An unexpected size therefore fails before anything is
  // allocated.
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    refused = "libjpeg finds no picture in it";
  } else if (info.image_width != static_cast<JDIMENSION>(width) ||
             info.image_height != static_cast<JDIMENSION>(height)) {
    std::snprintf(sizeRead, sizeof sizeRead, "libjpeg reads it as %u x %u pixels, not %d x %d",
                  info.image_width, info.image_height, width, height);
    refused = sizeRead;
  } else if (info.data_precision != 8) {
    refused = "libjpeg reads it as not 8-bit";
  } else if (info.arith_code) {
    refused = "libjpeg reads it as arithmetic-coded";
  } else if (info.num_components != 1 && info.num_components != 3) {
    refused = "libjpeg reads it as neither gray nor colour";
  }
  if (refused != nullptr) {
    jpeg_destroy_decompress(&info);
    *why = refused;
    return false;
  }
  // Gray as well as colour input is asked for as 3-channel BGR, which is why output_components
  // must be 3.
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  if (info.output_width != static_cast<JDIMENSION>(width) ||
      info.output_height != static_cast<JDIMENSION>(height) || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    *why = "libjpeg would decode it to another size";
    return false;
  }
  // The Mat is allocated only after the output size is confirmed, at exactly height x width x 3.
  picture->create(height, width, CV_8UC3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture->ptr<unsigned char>(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// The io pointer is the std::string that EncodePng gave to png_set_write_fn. Each write appends to
// it.
void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

void FlushPng(png_structp) {}

void PngWarning(png_structp, png_const_charp) {}

// Jumps back to the setjmp in EncodePng.
[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool EncodePng(const cv::Mat& image, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // Every failure after this point lands here. png_destroy_write_struct also frees info.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendPng, FlushPng);
  // Pictures of a report are made often and looked at once: speed over size.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  const bool gray = image.channels() == 1;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
               static_cast<png_uint_32>(image.rows), 8,
               gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Set after png_write_info, so that libpng swaps each BGR row to the RGB order the header
  // declares.
  if (!gray) png_set_bgr(png);
  for (int y = 0; y < image.rows; ++y) {
    png_write_row(png, image.ptr<unsigned char>(y));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string JpegBytes(const cv::Mat& image, int quality) {
  CV_Assert(!image.empty() && image.depth() == CV_8U &&
            (image.channels() == 1 || image.channels() == 3));
  unsigned char* data = nullptr;
  unsigned long size = 0;
  std::string bytes;
  if (EncodeJpeg(image, quality, &data, &size)) {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  // data is freed whether or not encoding succeeded. A failure before jpeg_mem_dest leaves it
  // null, and freeing null does nothing.
  std::free(data);
  return bytes;
}

std::string PngBytes(const cv::Mat& image) {
  CV_Assert(!image.empty() && image.depth() == CV_8U &&
            (image.channels() == 1 || image.channels() == 3));
  std::string bytes;
  // Clears any bytes appended before a failure, so that failure always gives an empty string.
  if (!EncodePng(image, &bytes)) bytes.clear();
  return bytes;
}

cv::Mat DecodeJpeg(const void* bytes, size_t size, int width, int height, std::string* why) {
  cv::Mat picture;
  if (width < 1 || height < 1) {
    *why = "it has no size to be decoded at";
    return picture;
  }
  // A jump in the middle of the scanlines can leave a created Mat, and release makes every failure
  // return an empty one.
  if (!DecodeJpegInto(bytes, size, width, height, &picture, why)) picture.release();
  return picture;
}

cv::Mat DecodeThumbnail(const std::string& jpeg, std::string* why) {
  int width = 0, height = 0;
  // A thumbnail refused by CheckThumbnail is never decoded. An accepted one is decoded at the
  // width and height it gave.
  if (!CheckThumbnail(jpeg.data(), jpeg.size(), why, &width, &height)) return cv::Mat();
  return DecodeJpeg(jpeg.data(), jpeg.size(), width, height, why);
}

}  // namespace placefinder
