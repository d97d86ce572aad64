// RunOptions and Run: Placetrace's whole run (the library's Run) for frames
// analyzed anywhere, so that placefinder.cluster prints, evaluates, reports
// and saves exactly what Placetrace does; frame_picture() makes a frame's
// picture where the frame was decoded.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Bindings.h"
#include "FramePicture.h"
#include "NumpyImage.h"
#include "QuerySearch.h"
#include "Run.h"
#include "RunOptions.h"

namespace py = pybind11;

namespace {

using placefinder::Run;
using placefinder::RunOptions;
using placefinder::Status;

// A command line that cannot be run: the message says why.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A run that cannot start: its map or truth cannot be used.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sets program, command line and videos before SetAll applies the (option, text) pairs. Check runs
// only when SetAll succeeded, so the message is that of the first failure. Either failure becomes
// a UsageError, which the translator in BindRun raises in Python as a ValueError subclass.
RunOptions MakeOptions(const std::vector<std::pair<std::string, std::string>>& given,
                       const std::vector<std::string>& videos, const std::string& program,
                       const std::string& commandLine) {
  RunOptions options;
  options.program = program;
  options.commandLine = commandLine;
  options.videos = videos;
  Status status = options.SetAll(given);
  if (status.ok()) status = options.Check();
  if (!status.ok()) throw UsageError(status.message());
  return options;
}

// Holds one Run for Python, together with the Python callable that receives its message lines and
// a frame buffer that every Take and TakeSearched refills.
class PyRun {
 public:
  // The GIL is released while Run::Open works. The message callback takes the GIL back before
  // calling say_, because a Python object may only be called with the GIL held.
  PyRun(const RunOptions& options, py::object say) : say_(std::move(say)) {
    Status status;
    {
      py::gil_scoped_release unlocked;
      status = Run::Open(
          options,
          [this](const std::string& line) {
            py::gil_scoped_acquire locked;
            say_(line);
          },
          &run_);
    }
    // A kInvalid status (a truth file that cannot be used) becomes UsageError. Any other failure
    // becomes RunError.
    if (!status.ok()) {
      if (status.code() == Status::Code::kInvalid) throw UsageError(status.message());
      throw RunError(status.message());
    }
  }

  // The picture bytes are copied into a std::string while the GIL is still held. None gives an
  // empty LazyPicture, whose Jpeg() is empty. The GIL is released only for unpacking and
  // recognising the frame.
  std::string Take(const FrameAnalysis& analyzed, double positionMs, const py::object& picture) {
    std::optional<placefinder::LazyPicture> lazy;
    if (picture.is_none()) {
      lazy.emplace();
    } else {
      lazy.emplace(std::string(picture.cast<py::bytes>()));
    }
    py::gil_scoped_release unlocked;
    // Unpacks the frame's string into scratch_, whose storage is reused by each later call.
    analyzed.frameString.Into(scratch_);
    return run_->Take(Run::Frame{scratch_, analyzed.frameString.layout, analyzed.detections,
                                 analyzed.identifierLine, positionMs},
                      *lazy);
  }

  // The same with the frame's search made elsewhere: (found, location,
  // similarity, ranked) as QuerySearch.search() gives it.
  std::string TakeSearched(const FrameAnalysis& analyzed, double positionMs,
                           const py::object& picture, const py::tuple& searched) {
    // A search made elsewhere is accepted only by a run with --query, and only as a 4-tuple. Each
    // element is cast in the order PySearch::Search builds it, so a pybind11 cast error is raised
    // for an element of the wrong type.
    if (!run_->options().query()) throw UsageError("a search made elsewhere needs --query");
    if (searched.size() != 4) throw py::value_error("not a search's result");
    placefinder::PlaceMap::Searched found;
    found.found = searched[0].cast<bool>();
    found.location = searched[1].cast<uint32_t>();
    found.similarity = searched[2].cast<double>();
    // ranked arrives as a list of (location, similarity) pairs and becomes a vector of the same
    // pairs.
    const auto ranked = searched[3].cast<std::vector<std::pair<uint32_t, double>>>();
    placefinder::LazyPicture lazy;
    // This follows the same rule as Take: None leaves the default LazyPicture, which has no
    // picture to give.
    if (!picture.is_none()) lazy = placefinder::LazyPicture(std::string(picture.cast<py::bytes>()));
    py::gil_scoped_release unlocked;
    analyzed.frameString.Into(scratch_);
    return run_->Take(Run::Frame{scratch_, analyzed.frameString.layout, analyzed.detections,
                                 analyzed.identifierLine, positionMs},
                      lazy, found, ranked);
  }

  Run& run() { return *run_; }

 private:
  // Declared before run_, so it is destroyed after run_ and still exists while the Run, which
  // holds the callback that calls it, is destroyed.
  py::object say_;
  std::unique_ptr<Run> run_;
  placefinder::iMarkrun<int16_t> scratch_;
};

// Opens the run's map for searching alone, without the rest of a run. Opening fails with
// UsageError unless the options ask for --query, and with RunError when QuerySearch::Open fails.
class PySearch {
 public:
  explicit PySearch(const RunOptions& options) {
    if (!options.query()) throw UsageError("a search of the map by itself needs --query");
    Status status;
    {
      py::gil_scoped_release unlocked;
      status = placefinder::QuerySearch::Open(options, &search_);
    }
    if (!status.ok()) throw RunError(status.message());
  }

  py::tuple Search(const FrameAnalysis& analyzed) {
    // A frame analyzed with a width or grid other than the map's is refused before any search,
    // since its string could not be compared with the map's.
    if (analyzed.frameString.layout != search_->layout()) {
      throw py::value_error("the frame was analyzed with another width or grid than the map's");
    }
    {
      // The search runs without the GIL and writes into result_, a member reused by each call. The
      // position passed is 0.
      py::gil_scoped_release unlocked;
      analyzed.frameString.Into(scratch_);
      search_->Search(Run::Frame{scratch_, analyzed.frameString.layout, analyzed.detections,
                                 analyzed.identifierLine, 0},
                      &result_);
    }
    // The tuple is built after the GIL is held again. Its order (found, location, similarity,
    // ranked) is the one TakeSearched reads back.
    return py::make_tuple(result_.searched.found, result_.searched.location,
                          result_.searched.similarity, py::cast(result_.ranked));
  }

  placefinder::QuerySearch& search() { return *search_; }

 private:
  std::unique_ptr<placefinder::QuerySearch> search_;
  placefinder::iMarkrun<int16_t> scratch_;
  placefinder::QuerySearch::Result result_;
};

}  // namespace

void BindRun(py::module_& m) {
  // Both are static so the capture-less translator below can reach them. Their Python bases,
  // ValueError and RuntimeError, let callers catch them as those.
  static py::exception<UsageError> usageError(m, "UsageError", PyExc_ValueError);
  static py::exception<RunError> runError(m, "RunError", PyExc_RuntimeError);
  // Any exception that is neither UsageError nor RunError escapes this try and is left to
  // pybind11's other translators.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const UsageError& e) {
      PyErr_SetString(usageError.ptr(), e.what());
    } catch (const RunError& e) {
      PyErr_SetString(runError.ptr(), e.what());
    }
  });

  py::class_<RunOptions>(m, "RunOptions",
                         "Everything one run is asked to do, as Placetrace's command line gives "
                         "it, checked in one place.")
      .def(py::init(&MakeOptions), py::arg("given"), py::arg("videos"),
           py::arg("program") = "Placetrace", py::arg("command_line") = "",
           "`given`: (option, text) pairs as the command line spells them, e.g.\n"
           "[(\"--places\", \"m.map\"), (\"--precise\", \"\")] (a flag's text is \"\").\n"
           "Raises UsageError (a ValueError) saying what an option needs, or which\n"
           "options do not go together.")
      .def_property_readonly("query", &RunOptions::query)
      .def_property_readonly("frames",
                             [](const RunOptions& o) -> py::object {
                               // A negative frame count is shown in Python as None.
                               if (o.frames < 0) return py::none();
                               return py::int_(o.frames);
                             })
      .def_readonly("places", &RunOptions::places)
      .def_readonly("videos", &RunOptions::videos);

  py::class_<PyRun>(m, "Run",
                    "One run over videos, as Placetrace makes it, for frames analyzed anywhere:\n"
                    "the map it opens, every frame's table line, the tallies, the evaluation,\n"
                    "the pictures, the report and the map saved at the end.")
      .def(py::init<const RunOptions&, py::object>(), py::arg("options"), py::arg("say"),
           "Opens the run's truth and map. `say(line)` takes each message line. Raises\n"
           "UsageError for a truth file that cannot be used, RunError for a map.")
      .def_property_readonly(
          "layout",
          [](PyRun& r) {
            // Gives the (width, cells) pair from the run's layout.
            const placefinder::StringLayout l = r.run().layout();
            return py::make_tuple(l.width, l.cells);
          },
          "(width, cells) every frame must be analyzed with: analyze(frame, width, cells)")
      .def_property_readonly(
          "wants_pictures", [](PyRun& r) { return r.run().wantsPictures(); },
          "whether take() wants each frame's picture (frame_picture())")
      .def_property_readonly("stopped", [](PyRun& r) { return r.run().stopped(); })
      .def_property_readonly(
          "map_size",
          [](PyRun& r) {
            // Gives the map's place count and its location counter as a pair.
            return py::make_tuple(r.run().places().size(), r.run().places().locationCounter());
          },
          "(places, location counter) of the run's map, to tell copies of it apart")
      .def_property_readonly("video_frames", [](PyRun& r) { return r.run().videoFrames(); })
      .def("header", [](PyRun& r) { return r.run().Header(); })
      .def(
          "begin_video",
          [](PyRun& r, const std::string& video, double claimed, double spent) {
            // The GIL is released while the run works. Its say callback takes the GIL back for
            // each message line it sends.
            py::gil_scoped_release unlocked;
            r.run().BeginVideo(video, claimed, spent);
          },
          py::arg("video"), py::arg("claimed_frames"), py::arg("seconds_spent") = 0.0)
      .def(
          "video_not_opened",
          [](PyRun& r, const std::string& video) {
            py::gil_scoped_release unlocked;
            // Like begin_video, this runs without the GIL.
            r.run().VideoNotOpened(video);
          },
          py::arg("video"))
      .def("take", &PyRun::Take, py::arg("analyzed"), py::arg("position_ms"),
           py::arg("picture") = py::none(),
           "Recognises the next frame (an AnalyzedFrame) and returns its table line.")
      .def("take_searched", &PyRun::TakeSearched, py::arg("analyzed"), py::arg("position_ms"),
           py::arg("picture"), py::arg("searched"),
           "take() for a run with --query, with the frame's search made by a QuerySearch\n"
           "of the same map (in another process): the same line.")
      .def(
          "end_video",
          [](PyRun& r, const std::string& problem) {
            py::gil_scoped_release unlocked;
            // An empty problem is the default.
            r.run().EndVideo(problem);
          },
          py::arg("problem") = "")
      .def(
          "finish",
          [](PyRun& r) {
            py::gil_scoped_release unlocked;
            // The int exit status is returned through pybind11 once the GIL is held again.
            return r.run().Finish();
          },
          "Ends the run: summary lines, evaluation, the map saved, the outputs. Returns\n"
          "the exit status.")
      .def(
          "abandon",
          [](PyRun& r) {
            py::gil_scoped_release unlocked;
            // Runs without the GIL, like finish.
            r.run().Abandon();
          },
          "Ends the run without saving: the map stays as it was.");

  py::class_<PySearch>(m, "QuerySearch",
                       "The search half of a run with --query, for another process: the run's\n"
                       "map opened read-only once and searched frame by frame.")
      .def(py::init<const RunOptions&>(), py::arg("options"))
      .def("search", &PySearch::Search, py::arg("analyzed"),
           "(found, location, similarity, ranked) of an AnalyzedFrame, for Run.take_searched().")
      .def_property_readonly("size", [](PySearch& s) { return s.search().size(); })
      .def_property_readonly("location_counter",
                             [](PySearch& s) { return s.search().locationCounter(); })
      .def_property_readonly("layout", [](PySearch& s) {
        return py::make_tuple(s.search().layout().width, s.search().layout().cells);
      });

  m.def(
      "frame_picture",
      [](const py::object& frame) {
        // The array is read as an image while the GIL is held. allowColour lets colour frames
        // through, and SmallPicture converts them to BGR. The shrinking and encoding run without
        // the GIL. The bytes object is made after the GIL is held again.
        const NumpyImage image(frame, "frame", /*allowColour=*/true);
        std::string jpeg;
        {
          py::gil_scoped_release unlocked;
          jpeg = placefinder::EncodePicture(placefinder::SmallPicture(image.mat()));
        }
        return py::bytes(jpeg);
      },
      py::arg("frame"),
      "The small picture a place map keeps of a frame (JPEG bytes), made where the\n"
      "frame was decoded, for Run.take().");
}
