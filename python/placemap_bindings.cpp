// PlaceMap: the half of the per-frame work that must run in frame order
// against one place map, for frames analyzed anywhere (analyze()): each
// frame's FrameString is recognised or recorded, exactly as the programs do.
// A map opened from a file stays locked until it is saved or released, with
// the rules of Placetrace --places.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Bindings.h"
#include "FrameString.h"
#include "ImageBytes.h"
#include "PlaceMap.h"
#include "PlaybackPosition.h"

namespace py = pybind11;

namespace {

using placefinder::PlaceMap;

// A place map that cannot be used; the message names the file.
struct MapError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A map file made with another threshold, width or grid than the one
// required.
struct ThresholdError : MapError {
  using MapError::MapError;
};

// A plain copy of what PlaceMap::Recognise found, owning all its values so it can outlive the
// map's lock.
struct RecognitionResult {
  std::optional<uint32_t> location;
  std::optional<uint32_t> newLocation;
  std::optional<double> similarity;
  // The recognised place's origin, copied out while the lock is held, since the Recognition only
  // points at it.
  std::optional<std::pair<std::string, int64_t>> origin;
  // True when the frame could not be recorded because no location index was left.
  bool full = false;
};

// Wraps one PlaceMap for Python. Each method that touches the map first releases the GIL and then
// takes `mutex_`, so a thread waiting for the map does not stop the other Python threads. Errors
// are thrown only after both have been let go.
class PyPlaceMap {
 public:
  // Each argument is checked before the map is made, so a bad threshold, width or cells raises
  // ValueError and no map is built.
  PyPlaceMap(double threshold, int64_t width, int64_t cells) {
    placefinder::RecognitionOptions options;
    options.threshold = CheckedThreshold(threshold);
    const placefinder::StringLayout layout = CheckedLayout(width, cells);
    options.width = layout.width;
    options.cells = layout.cells;
    map_ = std::make_unique<PlaceMap>(options);
  }

  // `scratch_` is reused from call to call and is touched only under `mutex_`. Into() drops the
  // previous frame's runs first.
  RecognitionResult Recognise(const FrameString& s, const std::string& video, int64_t frame) {
    RecognitionResult result;
    placefinder::Recognition found;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      s.Into(scratch_);
      // The string's own layout is passed so that the map can refuse one made with another width
      // or grid.
      found = map_->Recognise(scratch_, s.layout, video, frame);
      // `found.origin` points into the map, so its video and frame are copied before the lock is
      // let go.
      if (found.origin != nullptr) result.origin.emplace(found.origin->video, found.origin->frame);
    }
    // A refused string leaves the map unchanged. The error is raised here, after the GIL is held
    // again, so that the exception translator can set the Python error.
    if (found.refused) {
      const placefinder::StringLayout own = map_->layout();
      throw MapError(
          "the frame string was made with " + s.layout.DescribeWidth() + ", boxes counted " +
          s.layout.DescribeCells() + ", but the place map's strings with " + own.DescribeWidth() +
          ", boxes counted " + own.DescribeCells() + ": analyze the frame with PlaceMap.analyze()");
    }
    // Copied field by field, because the binding shows a RecognitionResult, not a
    // placefinder::Recognition.
    result.location = found.location;
    result.newLocation = found.newLocation;
    result.similarity = found.similarity;
    result.full = found.full;
    return result;
  }

  // Only the map's layout is read under the lock. The analysis runs outside it, so other threads
  // can recognise frames meanwhile. AnalyzeFrame must be entered with the GIL held, because it
  // reads the numpy frame first.
  FrameAnalysis Analyze(const py::object& frame) {
    placefinder::StringLayout layout;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      layout = map_->layout();
    }
    return AnalyzeFrame(frame, layout);
  }

  // Placetrace's rules: the file is read whole and stays locked (unless
  // only read); a map that cannot be used leaves this one as it was.
  void Open(const std::string& path, bool requireThreshold, bool mayCreate, bool requireWidth,
            bool requireCells, bool readOnly) {
    // Opens into a fresh map that has the current options, and swaps it in only on success. Any
    // failure leaves `map_` and `path_` exactly as they were.
    placefinder::Status status;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      auto opened = std::make_unique<PlaceMap>(map_->options());
      PlaceMap::OpenOptions options;
      options.createIfMissing = mayCreate;
      options.requireThreshold = requireThreshold;
      options.requireWidth = requireWidth;
      options.requireCells = requireCells;
      options.readOnly = readOnly;
      status = opened->Open(options, path);
      if (status.ok()) {
        map_ = std::move(opened);
        // A read-only map keeps no path, so a later save() raises and only save_as() can write it.
        path_ = readOnly ? std::string() : path;
        return;
      }
    }
    // A mismatch of threshold, width or grid gets its own subclass, so callers can tell it from a
    // damaged or missing file.
    if (status.code() == placefinder::Status::Code::kMismatch)
      throw ThresholdError(status.message());
    throw MapError(status.message());
  }

  // Clearing `path_` makes a later save() raise until open() is called again.
  void Release() {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(mutex_);
    map_->Release();
    path_.clear();
  }

  // Writes back to the file that open() opened. On success `path_` is cleared, so a second save()
  // raises. On failure `path_` is kept, so the message below can name the file.
  void Save() {
    std::string error;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      // Thrown inside the block. Unwinding lets go of the lock and takes the GIL back before the
      // exception reaches pybind11.
      if (path_.empty()) throw MapError("the place map has no file: open() one first");
      if (map_->Save(&error)) {
        path_.clear();
        return;
      }
    }
    throw MapError("the place map " + path_ + " " + error);
  }

  // Leaves `path_` alone, so a map opened from a file can still be saved back to it after
  // save_as().
  void SaveAs(const std::string& path) {
    std::string error;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      if (map_->SaveAs(path, &error)) return;
    }
    throw MapError("the place map " + path + " " + error);
  }

  // The picture of the place `location` as an HxWx3 uint8 BGR array, or
  // None when the map holds no picture of it.
  py::object Thumbnail(int64_t location) {
    // The range is checked on the 64-bit value before the cast to uint32_t. A negative index or
    // one past kLastLocation raises ValueError instead of wrapping.
    if (location < 0 || location > PlaceMap::kLastLocation) {
      throw py::value_error("a location index is from 0 to " +
                            std::to_string(PlaceMap::kLastLocation) + ", not " +
                            std::to_string(location));
    }
    // Copying the shared_ptr under the lock keeps the JPEG bytes alive after the lock is let go,
    // even if open() meanwhile replaces the map that held them.
    std::shared_ptr<const std::string> jpeg;
    {
      // Another thread may hold the map for a long save: wait without the GIL.
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      const placefinder::PlaceOrigin* origin =
          map_->origins().Find(static_cast<uint32_t>(location));
      if (origin != nullptr) jpeg = origin->thumbnail;
    }
    // None covers both cases: no place with that index, and a place stored without a picture.
    if (jpeg == nullptr) return py::none();
    cv::Mat picture;
    std::string why;
    {
      py::gil_scoped_release unlocked;
      // Decoded only at the size the picture's check allowed.
      picture = placefinder::DecodeThumbnail(*jpeg, &why);
    }
    // DecodeThumbnail signals failure with an empty Mat, with the reason in `why`.
    if (picture.empty()) {
      throw MapError("the picture of place " + std::to_string(location) +
                     " is damaged: it cannot be decoded (" + why + ")");
    }
    // The array is contiguous, but the Mat's rows may be padded, so rows are copied one at a time,
    // cols * 3 bytes each. This takes the picture as three 8-bit channels.
    py::array_t<uint8_t> array({picture.rows, picture.cols, 3});
    for (int y = 0; y < picture.rows; ++y) {
      std::memcpy(array.mutable_data(y, 0, 0), picture.ptr(y),
                  static_cast<size_t>(picture.cols) * 3);
    }
    return std::move(array);
  }

  double threshold() const { return map_->threshold(); }
  int32_t width() const { return map_->width(); }
  int32_t cells() const { return map_->cells(); }
  uint32_t locationCounter() const { return map_->locationCounter(); }
  size_t size() const { return map_->size(); }
  size_t loadedPlaces() const { return map_->loadedPlaces(); }
  bool created() const { return map_->created(); }

 private:
  std::mutex mutex_;  // one call at a time: a map is not thread-safe
  std::unique_ptr<PlaceMap> map_;
  placefinder::iMarkrun<int16_t> scratch_;  // the frame string being recognised
  std::string path_;                        // the open file, empty when none
};

}  // namespace

void BindPlaceMap(py::module_& m) {
  // The exception objects are static so that the capture-less translator below can reach them.
  static py::exception<MapError> mapError(m, "PlaceMapError", PyExc_ValueError);
  // PlaceMapThresholdError derives from PlaceMapError, which derives from ValueError, so `except
  // ValueError` catches all three.
  static py::exception<ThresholdError> thresholdError(m, "PlaceMapThresholdError", mapError.ptr());
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ThresholdError& e) {
      PyErr_SetString(thresholdError.ptr(), e.what());
    } catch (const MapError& e) {
      PyErr_SetString(mapError.ptr(), e.what());
    }
  });

  py::class_<RecognitionResult>(m, "Recognition", "What PlaceMap.recognise() found for a frame.")
      .def_readonly("location", &RecognitionResult::location, "the recognised place, or None")
      .def_readonly("new_location", &RecognitionResult::newLocation,
                    "the place recorded for the frame, or None")
      .def_readonly("similarity", &RecognitionResult::similarity,
                    "similarity of the accepted stored string, or None")
      .def_readonly("origin", &RecognitionResult::origin,
                    "(video, frame) that recorded the recognised place, when known, or None")
      .def_readonly("full", &RecognitionResult::full,
                    "True when the frame was not recorded because every location index is used")
      .def("__repr__", [](const RecognitionResult& r) {
        // `full` is left out of the repr. Each optional prints as its Python repr, so a missing
        // value shows as None.
        return "Recognition(location=" + std::string(py::repr(py::cast(r.location))) +
               ", new_location=" + std::string(py::repr(py::cast(r.newLocation))) +
               ", similarity=" + std::string(py::repr(py::cast(r.similarity))) +
               ", origin=" + std::string(py::repr(py::cast(r.origin))) + ")";
      });

  // Defaults give an empty map with the default threshold, frames as they come, and one cell
  // covering the whole frame.
  py::class_<PyPlaceMap>(m, "PlaceMap",
                         "The known places, recognising frame strings one at a time in order.")
      .def(py::init<double, int64_t, int64_t>(), py::arg("threshold") = PlaceMap::kDefaultThreshold,
           py::arg("width") = 0, py::arg("cells") = 1,
           "An empty map: a stored string is accepted when its similarity to a frame's\n"
           "string is at least threshold (0 to 1). Its strings are made of frames resized\n"
           "to `width` pixels wide (0: as they come), their boxes counted over a `cells` x\n"
           "`cells` grid; threshold, width and grid are what the map is (a file opened\n"
           "later brings its own).")
      .def("analyze", &PyPlaceMap::Analyze, py::arg("frame"),
           "analyze(frame) with the map's width and grid: the AnalyzedFrame whose\n"
           "frame_string this map can recognise.")
      .def("recognise", &PyPlaceMap::Recognise, py::arg("frame_string"), py::arg("video") = "",
           py::arg("frame") = 0,
           "Recognises frame `frame` (from 0) of `video` by its FrameString among the\n"
           "stored places, or records it as a new place with that origin. Releases the\n"
           "GIL while it works. A string made with another width or grid than the map's\n"
           "raises PlaceMapError and changes nothing.")
      .def("open", &PyPlaceMap::Open, py::arg("path"), py::arg("require_threshold") = false,
           py::arg("may_create") = true, py::arg("require_width") = false,
           py::arg("require_cells") = false, py::arg("read_only") = false,
           "Replaces the places by those of the place map file at path (an empty one is\n"
           "created there when nothing is and may_create is set), which stays locked\n"
           "until save() or release(); with read_only it is read whole and let go at\n"
           "once, never written. The file's threshold, width and grid become the map's,\n"
           "unless require_threshold, require_width or require_cells is set: a file made\n"
           "with another then raises PlaceMapThresholdError. A map that cannot be used\n"
           "raises PlaceMapError (a ValueError) naming the file and what is wrong; the\n"
           "map and the file are then left as they were.")
      .def("release", &PyPlaceMap::Release, "Lets go of the open file without writing it.")
      .def("save", &PyPlaceMap::Save,
           "Writes the map back to the file open() opened, in one transaction, and lets\n"
           "go of it. Raises PlaceMapError when it cannot; the file is then as it was.")
      .def("save_as", &PyPlaceMap::SaveAs, py::arg("path"),
           "Writes the map to the file at path, created when missing and replaced whole\n"
           "otherwise.")
      .def("thumbnail", &PyPlaceMap::Thumbnail, py::arg("location"),
           "The picture of the place with that location index (the frame that recorded\n"
           "or last replaced it, its longest side at most 160 pixels) as a numpy array of\n"
           "shape (height, width, 3), dtype uint8, BGR as OpenCV has it; None when the\n"
           "map holds no picture of it (no such place, or one recorded without a\n"
           "picture: by a map of format 1 or 2, or through Python). Raises PlaceMapError\n"
           "for a picture that cannot be decoded.")
      .def_property_readonly("threshold", &PyPlaceMap::threshold)
      .def_property_readonly("width", &PyPlaceMap::width,
                             "the width frames are resized to for this map (0: as they come)")
      .def_property_readonly("cells", &PyPlaceMap::cells,
                             "the grid boxes are counted over for this map (1: the whole frame)")
      .def_property_readonly(
          "identity",
          [](const PyPlaceMap& m) { return py::make_tuple(m.threshold(), m.width(), m.cells()); },
          "(threshold, width, cells): what the map is; its strings must be made with the\n"
          "same width and grid")
      .def_property_readonly("location_counter", &PyPlaceMap::locationCounter,
                             "the next location index to hand out")
      .def_property_readonly("loaded_places", &PyPlaceMap::loadedPlaces,
                             "the number of places open() read")
      .def_property_readonly("created", &PyPlaceMap::created,
                             "True when open() created the file, while it is open")
      .def("__len__", &PyPlaceMap::size, "the number of stored places");

  // The conversion is PositionMilliseconds's. The binding only names it for Python.
  m.def(
      "position_ms", [](double position) { return placefinder::PositionMilliseconds(position); },
      py::arg("position"),
      "A capture position in milliseconds as the programs print it: truncated toward\n"
      "zero to a signed 32-bit integer and taken as unsigned; 0 when it does not fit.");
}

// Written as a negated range test so that NaN, for which every comparison is false, is rejected
// too. For example, 1.5 raises "threshold must be between 0 and 1, not 1.5".
double CheckedThreshold(double threshold, const char* name) {
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    throw py::value_error(std::string(name) + " must be between 0 and 1, not " +
                          std::string(py::str(py::float_(threshold))));
  }
  return threshold;
}
