// StringLayout: what a frame's identifier string was made with, besides the
// frame itself: the width the frame was resized to before detection and the
// grid its boxes were counted over. Strings of two layouts do not compare:
// the same scene gives other ids at another scale, and a grid turns each id
// into one id a cell. A place map keeps the layout of its strings and takes
// no string of another.

#ifndef IDENTIFIERS_STRINGLAYOUT_H_
#define IDENTIFIERS_STRINGLAYOUT_H_

#include <cstdint>
#include <string>

namespace placefinder {

struct StringLayout {
  // The largest width a frame is resized to: a few times the largest frame
  // that makes sense; wider costs gigabytes for nothing.
  static constexpr int32_t kMaxWidth = 8192;
  // The finest grid (CellString: cells x cells must fit in an id's spare bits).
  static constexpr int32_t kMaxCells = 6;

  int32_t width = 0;  // 0: frames as they come
  int32_t cells = 1;  // 1: the whole frame

  // True when the layout is one the analysis can make.
  bool valid() const {
    return width >= 0 && width <= kMaxWidth && cells >= 1 && cells <= kMaxCells;
  }

  // "frames as they came" or "frames 400 pixels wide", for messages.
  std::string DescribeWidth() const {
    return width == 0 ? "frames as they came" : "frames " + std::to_string(width) + " pixels wide";
  }
  // "over the whole frame" or "over a 6 x 6 grid", for messages.
  std::string DescribeCells() const {
    return cells == 1 ? "over the whole frame"
                      : "over a " + std::to_string(cells) + " x " + std::to_string(cells) + " grid";
  }

  bool operator==(const StringLayout& other) const {
    return width == other.width && cells == other.cells;
  }
  bool operator!=(const StringLayout& other) const { return !(*this == other); }
};

}  // namespace placefinder

#endif  // IDENTIFIERS_STRINGLAYOUT_H_
