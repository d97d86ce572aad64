// The parts of LocationDetector's scan that live in more than one file: a
// pass of the search, the scratch memory that the scans of one integral image
// share, and the AVX2 scan (LocationScanAvx2.cpp), whose functions are
// compiled for AVX2 by their target attribute, the rest of the program not.
// Not installed: only the detector's own files use it.

#ifndef DETECT_INTERNAL_LOCATIONSCAN_H_
#define DETECT_INTERNAL_LOCATIONSCAN_H_

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "Detection.h"
#include "iList.h"

#if defined(__x86_64__) || defined(__i386__)
#define PF_HAVE_AVX2_SCAN 1
#else
#define PF_HAVE_AVX2_SCAN 0
#endif

namespace placefinder {

namespace scan {

// One pass of the search: box bw x bh, step t, ring margin m.
struct Pass {
  int16_t id;
  int32_t bw;
  int32_t bh;
  int32_t t;
  int32_t m;
};

#if PF_HAVE_AVX2_SCAN
// Every t-th row and column of a sums matrix, G[j][i] = sums(j t, i t) for
// j = 0 .. floor(H / t), i = 0 .. floor(W / t), each row padded with zeros to
// `stride` = floor(W / t) + 9 elements, so that eight elements can be read
// from any column of the grid.
struct SumsGrid {
  std::vector<int32_t> cells;
  size_t stride = 0;
  bool built = false;  // holds the current sums matrix
};
#endif

}  // namespace scan

// The grids of the steps used so far on the current integral image (index
// t): every shape of the full search whose box is a whole number of steps
// wide and high reads its inner box's corners from them.
struct ScanScratch {
#if PF_HAVE_AVX2_SCAN
  std::vector<scan::SumsGrid> grids;
#endif
  // Marks every grid as not built; their memory stays for the next frame.
  void Forget() {
#if PF_HAVE_AVX2_SCAN
    for (scan::SumsGrid& grid : grids) grid.built = false;
#endif
  }
};

namespace scan {

#if PF_HAVE_AVX2_SCAN
// Whether the processor runs AVX2 instructions.
bool ProcessorHasAvx2();

// Scans one pass over 32-bit sums with AVX2 and appends what it reports, the
// same detections in the same order as the scalar scan. The outer box fits
// in the frame; 0 <= threshold <= 32766. REQUIRES: ProcessorHasAvx2().
void ScanPassAvx2(const cv::Mat& sums, const Pass& pass, int32_t threshold, ScanScratch& scratch,
                  iListRefill<Detection>& out);
#endif

}  // namespace scan

}  // namespace placefinder

#endif  // DETECT_INTERNAL_LOCATIONSCAN_H_
