// analyze(frame): the half of the per-frame work that needs nothing but the
// frame (flip, gray copy, detection, identifier string and line), giving a
// small picklable AnalyzedFrame, so that frames can be analyzed in other
// processes or on other hosts and recognised in order in one place
// (PlaceMap.recognise).

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "Bindings.h"
#include "FrameAnalyzer.h"
#include "FrameString.h"
#include "NumpyImage.h"

namespace py = pybind11;

namespace {

// Builds a FrameString from Python values. The runs are checked before the layout, so bytes that
// are not a string raise "not a frame string" even when width or cells are out of range too. Both
// cases raise ValueError.
FrameString MakeFrameString(int64_t length, const py::bytes& runs, int32_t width, int32_t cells) {
  FrameString s;
  std::string why;
  if (!FrameString::From(length, std::string(runs), &s, &why)) {
    throw py::value_error("not a frame string: " + why);
  }
  // Layout is checked only after the runs, and the error names whichever of width or cells is out
  // of range.
  s.layout = CheckedLayout(width, cells);
  return s;
}

}  // namespace

// Takes 64-bit values so that a Python integer too big for 32 bits still meets the range checks
// below instead of being narrowed first.
placefinder::StringLayout CheckedLayout(int64_t width, int64_t cells) {
  using placefinder::StringLayout;
  // Width 0 stands for frames used at the size they come, and is the lowest value allowed.
  if (width < 0 || width > StringLayout::kMaxWidth) {
    throw py::value_error("width must be from 0 (frames as they come) to " +
                          std::to_string(StringLayout::kMaxWidth) + ", not " +
                          std::to_string(width));
  }
  if (cells < 1 || cells > StringLayout::kMaxCells) {
    throw py::value_error("cells must be from 1 to " + std::to_string(StringLayout::kMaxCells) +
                          ", not " + std::to_string(cells));
  }
  // Both values now lie within the limits just checked, so the casts to int32_t keep them
  // unchanged.
  return StringLayout{static_cast<int32_t>(width), static_cast<int32_t>(cells)};
}

FrameAnalysis AnalyzeFrame(const py::object& frame, const placefinder::StringLayout& layout) {
  // The frame is wrapped while the GIL is still held, because reading the numpy object needs it.
  // This must come before the release below.
  const NumpyImage image(frame, "frame", /*allowColour=*/true);
  FrameAnalysis out;
  // From here to the return, only C++ values are touched. `out` owns no Python object, so building
  // it without the GIL is fine.
  py::gil_scoped_release unlocked;
  // One analyzer per thread, kept with its buffers for the thread's next frame.
  thread_local placefinder::FrameAnalyzer analyzer;
  // The layout is set on every call, because one thread's analyzer may serve callers with
  // different widths and grids, for example PlaceMap.analyze() for maps of different layouts.
  analyzer.SetLayout(layout);
  // `analyzed` belongs to the thread's analyzer. Its fields are copied into `out`, a value the
  // caller owns, before the function returns.
  const placefinder::AnalyzedFrame& analyzed = analyzer.Analyze(image.mat());
  out.detections = analyzed.detectionCount();
  out.identifierLine = analyzed.identifierLine;
  // The layout stored with the string is the one the analyzer reports having used, not the
  // argument, so the string carries what it was really made with.
  out.frameString = FrameString::Of(analyzed.frameString, analyzed.layout);
  return out;
}

namespace {}  // namespace

void BindAnalysis(py::module_& m) {
  // FrameString has no setters. Every instance made from Python goes through MakeFrameString, in
  // the constructor or on unpickling, so each is checked.
  py::class_<FrameString>(
      m, "FrameString", "A frame's identifier string: for each box id, how many boxes carried it.")
      .def(py::init(&MakeFrameString), py::arg("length") = 0, py::arg("runs") = py::bytes(),
           py::arg("width") = 0, py::arg("cells") = 1,
           "The string built from `length` ids with the runs `runs`: 6 bytes a run (the id\n"
           "as a 16-bit and the count as a 32-bit little-endian integer), ids ascending,\n"
           "counts of at least 1 adding up to at most `length`, as a place map file\n"
           "stores them, found on frames resized to `width` (0: as they came) with boxes\n"
           "counted over a `cells` x `cells` grid. Raises ValueError otherwise.")
      .def_readonly("length", &FrameString::length, "the number of ids it was built from")
      .def_property_readonly(
          "runs", [](const FrameString& s) { return py::bytes(s.runs); }, "its runs, 6 bytes each")
      .def_property_readonly("run_count", &FrameString::RunCount)
      .def_property_readonly(
          "width", [](const FrameString& s) { return s.layout.width; },
          "the width the frame was resized to (0: as it came)")
      .def_property_readonly(
          "cells", [](const FrameString& s) { return s.layout.cells; },
          "the grid its boxes were counted over (1: the whole frame)")
      .def(py::self == py::self)
      .def("__hash__",
           [](const FrameString& s) {
             // Hashes the same four fields that operator== compares, so equal strings hash alike
             // and can serve as dictionary keys.
             return py::hash(
                 py::make_tuple(s.length, py::bytes(s.runs), s.layout.width, s.layout.cells));
           })
      .def("__repr__",
           [](const FrameString& s) {
             // Shows only the run count, not the bytes, so a long string prints as one short line.
             return "FrameString(length=" + std::to_string(s.length) + ", runs=<" +
                    std::to_string(s.RunCount()) +
                    " runs>, width=" + std::to_string(s.layout.width) +
                    ", cells=" + std::to_string(s.layout.cells) + ")";
           })
      .def(py::pickle(
          [](const FrameString& s) {
            // The state is the constructor's own four arguments, in order: length, runs, width,
            // cells.
            return py::make_tuple(s.length, py::bytes(s.runs), s.layout.width, s.layout.cells);
          },
          [](const py::tuple& state) {
            // (length, runs) alone: a string of frames as they came, the whole frame.
            if (state.size() != 2 && state.size() != 4) {
              throw py::value_error("not a frame string's state");
            }
            // Unpickled state goes through the same checks as the constructor, so a damaged or
            // foreign pickle raises ValueError instead of making a malformed string.
            return MakeFrameString(state[0].cast<int64_t>(), state[1].cast<py::bytes>(),
                                   state.size() == 4 ? state[2].cast<int32_t>() : 0,
                                   state.size() == 4 ? state[3].cast<int32_t>() : 1);
          }));

  // AnalyzedFrame has no Python constructor. Instances come from analyze() or from unpickling.
  py::class_<FrameAnalysis>(m, "AnalyzedFrame", "What analyze() found in one frame.")
      .def_readonly("detections", &FrameAnalysis::detections, "number of boxes found")
      .def_property_readonly(
          "runs", [](const FrameAnalysis& a) { return a.frameString.RunCount(); },
          "runs of the frame's identifier string")
      .def_readonly("identifier_line", &FrameAnalysis::identifierLine,
                    "the first 20 box ids, each as 4 hex digits and a blank")
      .def_readonly("frame_string", &FrameAnalysis::frameString,
                    "the identifier string, for PlaceMap.recognise()")
      .def("__repr__",
           [](const FrameAnalysis& a) {
             return "AnalyzedFrame(detections=" + std::to_string(a.detections) +
                    ", runs=" + std::to_string(a.frameString.RunCount()) +
                    ", identifier_line=" + std::string(py::repr(py::cast(a.identifierLine))) + ")";
           })
      .def(py::pickle(
          [](const FrameAnalysis& a) {
            // Six values: detections and the identifier line, then the frame string's four fields
            // in the order FrameString's own pickle uses.
            return py::make_tuple(a.detections, a.identifierLine, a.frameString.length,
                                  py::bytes(a.frameString.runs), a.frameString.layout.width,
                                  a.frameString.layout.cells);
          },
          [](const py::tuple& state) {
            // Only the full six-value state is accepted. There is no shorter form here, unlike
            // FrameString's.
            if (state.size() != 6) throw py::value_error("not an analyzed frame's state");
            FrameAnalysis a;
            a.detections = state[0].cast<int32_t>();
            a.identifierLine = state[1].cast<std::string>();
            // Only the frame string is checked again. The detection count and the identifier line
            // are taken as they come.
            a.frameString = MakeFrameString(state[2].cast<int64_t>(), state[3].cast<py::bytes>(),
                                            state[4].cast<int32_t>(), state[5].cast<int32_t>());
            return a;
          }));

  m.def(
      "analyze",
      [](const py::object& frame, int64_t width, int64_t cells) {
        // The layout is checked before the frame is looked at, so a bad width or cells raises
        // ValueError without any image work.
        return AnalyzeFrame(frame, CheckedLayout(width, cells));
      },
      py::arg("frame"), py::arg("width") = 0, py::arg("cells") = 1,
      "Analyzes a frame as OpenCV's VideoCapture.read() gives it (a uint8 array: BGR\n"
      "(rows, columns, 3), BGRA, or gray (rows, columns)) as the programs do: flips\n"
      "its rows, resizes the gray copy to `width` pixels wide (0: as it comes),\n"
      "detects its boxes and makes its identifier string (counted over a `cells` x\n"
      "`cells` grid) and line. A place map takes only strings of its own width and\n"
      "grid: PlaceMap.analyze() uses them. Releases the GIL while it works; threads\n"
      "may analyze frames at the same time.");
}
