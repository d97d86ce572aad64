// The parts of the Python module `placefinder` (its extension,
// placefinder._placefinder), each adding its names to the module.

#ifndef PYTHON_BINDINGS_H_
#define PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "FrameString.h"
#include "StringLayout.h"

// What the analysis of one frame gives, without its detection list.
struct FrameAnalysis {
  int32_t detections = 0;
  std::string identifierLine;
  FrameString frameString;
};

// The analysis of one frame (as analyze() gives it), with `layout`.
FrameAnalysis AnalyzeFrame(const pybind11::object& frame, const placefinder::StringLayout& layout);

// The layout (width, cells), or ValueError naming the one out of range.
placefinder::StringLayout CheckedLayout(int64_t width, int64_t cells);

// analyze(frame) and what it gives: AnalyzedFrame and FrameString, picklable.
void BindAnalysis(pybind11::module_& m);

// PlaceMap, the recognition of FrameStrings in order, and its Recognition.
void BindPlaceMap(pybind11::module_& m);

// RunOptions and Run: a whole run (Placetrace's) over frames analyzed
// anywhere, and frame_picture().
void BindRun(pybind11::module_& m);

// `threshold` when it lies in [0, 1]; otherwise raises ValueError naming
// `name` (for the constructors that take a similarity).
double CheckedThreshold(double threshold, const char* name = "threshold");

#endif  // PYTHON_BINDINGS_H_
