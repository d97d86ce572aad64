#include "Thumbnail.h"

#include <cstdint>
#include <cstdio>

namespace placefinder {

namespace {

// The kinds of frame header (SOFn) a JPEG decoder may meet, and the name of
// those a thumbnail may not have.
bool IsFrameHeader(unsigned char marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

const char* RefusedFrameKind(unsigned char marker) {
  switch (marker) {
    case 0xC0:  // baseline
    case 0xC2:  // progressive, Huffman-coded
      return nullptr;
    case 0xC1:  // what the programs never write, so never need to read
      return "an extended sequential";
    case 0xC3:
      return "a lossless";
    case 0xC5:
    case 0xC6:
    case 0xC7:
      return "a hierarchical";
    default:
      return "an arithmetic-coded";
  }
}

}  // namespace

// The walk reads the markers as libjpeg does, so that it meets every frame
// header the decoder may use: a marker is 0xFF, any number of 0xFF fill
// bytes, then a code other than 0; the start and end markers, the restart
// markers RST0 to RST7 and TEM stand alone, every other marker is followed
// by a big-endian length that counts itself. Between one segment and the
// next marker every other byte is skipped, 0xFF 0x00 included: the decoder
// skips them too, and they are also what the coded data after a scan header
// (SOS) and a restart marker are made of. What the decoder would refuse or
// make a guess of (a second start marker or frame header, a marker no
// baseline or progressive file has, data after the end marker) is refused.
bool CheckThumbnail(const void* bytes, size_t size, std::string* why, int* width, int* height) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (size > kMaxThumbnailBytes) {
    *why =
        "it is " + std::to_string(size) + " bytes, more than " + std::to_string(kMaxThumbnailBytes);
    return false;
  }
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[2] != 0xFF) {
    *why = "it does not start as a JPEG file does";
    return false;
  }
  if (p[size - 2] != 0xFF || p[size - 1] != 0xD9) {
    *why = "it does not end as a whole JPEG file does";
    return false;
  }
  auto refuse = [&](const std::string& reason) {
    *why = reason;
    return false;
  };
  int frameWidth = 0;
  int frameHeight = 0;
  bool sawFrame = false;
  size_t at = 2;
  for (;;) {
    // The next marker from `at`.
    unsigned char marker = 0;
    for (;;) {
      while (at < size && p[at] != 0xFF) ++at;
      size_t code = at + 1;
      while (code < size && p[code] == 0xFF) ++code;  // fill bytes
      if (code >= size) return refuse("it ends inside a JPEG marker");
      at = code + 1;
      marker = p[code];
      if (marker != 0x00) break;
    }
    if (marker == 0xD9) {  // EOI
      if (at != size) return refuse("it has data after its JPEG end marker");
      if (!sawFrame) return refuse("it has no readable JPEG frame header");
      break;
    }
    if (marker == 0xD8) return refuse("it has a second JPEG start marker");
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // RSTn, TEM
    if (at + 2 > size) return refuse("it ends inside a JPEG segment");
    const size_t length = static_cast<size_t>(p[at]) << 8 | p[at + 1];
    if (length < 2 || at + length > size)
      return refuse("it has a JPEG segment that runs past its end");
    const unsigned char* segment = p + at + 2;
    const size_t segmentSize = length - 2;
    if (IsFrameHeader(marker)) {
      if (sawFrame) return refuse("it has more than one JPEG frame header");
      sawFrame = true;
      if (const char* kind = RefusedFrameKind(marker)) {
        return refuse(std::string("it is ") + kind + " JPEG, not baseline or progressive");
      }
      if (segmentSize < 6) return refuse("it has no readable JPEG frame header");
      const int precision = segment[0];
      const int h = segment[1] << 8 | segment[2];
      const int w = segment[3] << 8 | segment[4];
      const int channels = segment[5];
      if (precision != 8) {
        return refuse("it has " + std::to_string(precision) + "-bit samples, not 8-bit");
      }
      if (channels != 1 && channels != 3) {
        return refuse("it has " + std::to_string(channels) + " channels, not 1 or 3");
      }
      if (segmentSize != 6 + 3 * static_cast<size_t>(channels)) {
        return refuse("it has no readable JPEG frame header");
      }
      if (w < 1 || h < 1 || w > kMaxThumbnailSide || h > kMaxThumbnailSide) {
        return refuse("it is " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels, not 1 to " + std::to_string(kMaxThumbnailSide) + " on each side");
      }
      frameWidth = w;
      frameHeight = h;
    } else if (marker == 0xDA) {  // SOS, followed by coded data
      if (!sawFrame) return refuse("it has a JPEG scan before its frame header");
    } else if (marker == 0xCC) {
      return refuse("it is an arithmetic-coded JPEG, not baseline or progressive");
    } else {
      // DHT, DQT, DRI, DNL, APPn and COM are all a baseline or progressive
      // file may hold besides.
      const bool known = marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xDC ||
                         (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
      if (!known) {
        char code[8];
        std::snprintf(code, sizeof code, "%02X", marker);
        return refuse(std::string("it has the JPEG marker FF ") + code +
                      ", which no baseline or progressive file has");
      }
    }
    at += length;
  }
  if (width != nullptr) *width = frameWidth;
  if (height != nullptr) *height = frameHeight;
  return true;
}

}  // namespace placefinder
