#include "ImageBytes.h"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace placefinder {

namespace {

// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the encoder's set-up point instead.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void JumpBack(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->back, 1);
}

void Unheard(j_common_ptr) {}

// Everything the encoders touch between setjmp and a longjmp back lives in
// these functions' callers, so that no object with a destructor is skipped.
bool EncodeJpeg(const cv::Mat& image, int quality, unsigned char** data, unsigned long* size) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpBack;
  error.manager.output_message = Unheard;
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
  info.in_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(image.ptr<unsigned char>(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

void FlushPng(png_structp) {}

void PngWarning(png_structp, png_const_charp) {}

[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool EncodePng(const cv::Mat& image, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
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
  std::free(data);
  return bytes;
}

std::string PngBytes(const cv::Mat& image) {
  CV_Assert(!image.empty() && image.depth() == CV_8U &&
            (image.channels() == 1 || image.channels() == 3));
  std::string bytes;
  if (!EncodePng(image, &bytes)) bytes.clear();
  return bytes;
}

}  // namespace placefinder
