// Thumbnail: the small picture a place map keeps of each place, a JPEG
// image of the frame that recorded (or last replaced) the place, its longest
// side at most kMaxThumbnailSide pixels.
//
// A map file is not trusted, so a picture is checked like any other stored
// value before it is kept. The check walks the JPEG's markers as a decoder
// does (the start marker, every segment and the coded data between them, the
// end marker) rather than decoding the picture: it costs next to nothing per
// place, so a map of many places loads as fast as one without pictures. A
// picture whose coded data are damaged or missing passes; whatever shows it
// decodes it and must expect that, and must decode no larger a picture than
// the check read (DecodeThumbnail in report/ImageBytes.h does both).

#ifndef PLACEMAP_THUMBNAIL_H_
#define PLACEMAP_THUMBNAIL_H_

#include <cstddef>
#include <string>

namespace placefinder {

constexpr int kMaxThumbnailSide = 160;
// A 160-pixel picture of ordinary quality takes 3 to 10 KiB; this leaves
// room for any quality and still bounds what a map can make a program hold.
constexpr size_t kMaxThumbnailBytes = 64 * 1024;

// Whether `size` bytes at `bytes` are a whole JPEG image of at most
// kMaxThumbnailBytes, with one frame header, Huffman-coded baseline (SOF0),
// extended sequential (SOF1, decoded as baseline is) or progressive (SOF2),
// 8-bit samples, 1 or 3 channels, both sides from 1 to kMaxThumbnailSide,
// its markers read as libjpeg reads them (Thumbnail.cpp), with nothing after
// its end marker; otherwise false with the reason in `why` ("it is 70000
// bytes, more than 65536"). Arithmetic-coded, lossless, hierarchical and
// 12-bit pictures are refused. `width` and `height`, when given, get the
// picture's size.
bool CheckThumbnail(const void* bytes, size_t size, std::string* why, int* width = nullptr,
                    int* height = nullptr);

}  // namespace placefinder

#endif  // PLACEMAP_THUMBNAIL_H_
