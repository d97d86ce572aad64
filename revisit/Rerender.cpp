// Re-renders a video with one change a camera meets on a second visit, for the
// revisit benchmark (scripts/revisit_benchmark.sh). Every frame of the input
// is read in order, changed, and written to a Motion-JPEG AVI at the input's
// frame rate and size. The written file is then read back: when it does not
// hold exactly as many frames as were read, it is removed and the run fails,
// so that a short re-rendering never stands in for a whole one.
//
//   Rerender IN OUT CHANGE
//   Rerender --shots IN      prints each frame's shot number, one a line
//   Rerender --frames IN     prints the number of frames IN decodes
//
// Shots: a new shot starts at a frame whose gray image, shrunk to 64 x 48,
// differs from the previous frame's by more than kCutDifference on average
// per pixel (a cut); a steady camera's recording is one shot.
//
// CHANGE is one of:
//   brighter   pixel values times 1.3 (saturating)
//   darker     pixel values times 0.7
//   blur       a 5 x 5 Gaussian blur
//   noise      Gaussian noise of standard deviation 12, the same seed every run
//   recompress written at JPEG quality 15 instead of 95
//   shift      moved 4 pixels right and 3 down, the border repeated
//   half       half the width and height (area averaging): another camera
//   gamma      gamma 0.75 on every channel (shadows lifted)
// The last two are not part of the benchmark's own queries: they are kept
// out of its tuning, to check settings on recordings they were not tuned on.
// Prints the number of frames written.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace {

const char* const kChanges[] = {"brighter",   "darker", "blur", "noise",
                                "recompress", "shift",  "half", "gamma"};

void Change(const std::string& change, const cv::Mat& in, cv::Mat& out, cv::RNG& rng) {
  if (change == "brighter") {
    in.convertTo(out, -1, 1.3, 0.0);
  } else if (change == "darker") {
    in.convertTo(out, -1, 0.7, 0.0);
  } else if (change == "blur") {
    cv::GaussianBlur(in, out, cv::Size(5, 5), 0);
  } else if (change == "noise") {
    cv::Mat noise(in.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 12);
    cv::Mat wide;
    in.convertTo(wide, CV_16SC3);
    cv::Mat(wide + noise).convertTo(out, CV_8UC3);  // saturating
  } else if (change == "shift") {
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, 4, 0, 1, 3);
    cv::warpAffine(in, out, move, in.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  } else if (change == "half") {
    cv::resize(in, out, cv::Size((in.cols + 1) / 2, (in.rows + 1) / 2), 0, 0, cv::INTER_AREA);
  } else if (change == "gamma") {
    cv::Mat table(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
      table.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(255.0 * std::pow(v / 255.0, 0.75));
    }
    cv::LUT(in, table, out);
  } else {
    in.copyTo(out);  // recompress: the change is in the writer's quality
  }
}

// The mean absolute difference per pixel above which two consecutive frames
// belong to different shots.
constexpr double kCutDifference = 40.0;

int PrintShots(cv::VideoCapture& capture) {
  cv::Mat frame;
  cv::Mat gray;
  cv::Mat small;
  cv::Mat previous;
  int shot = 0;
  long long frames = 0;
  while (capture.read(frame) && !frame.empty()) {
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::resize(gray, small, cv::Size(64, 48), 0, 0, cv::INTER_AREA);
    if (!previous.empty() &&
        cv::mean(cv::abs(small - previous))[0] + cv::mean(cv::abs(previous - small))[0] >
            kCutDifference) {
      ++shot;
    }
    small.copyTo(previous);
    std::printf("%d\n", shot);
    ++frames;
  }
  return frames > 0 ? 0 : 1;
}

// The number of frames a capture delivers from where it stands, read as
// --shots reads them.
long long CountFrames(cv::VideoCapture& capture) {
  cv::Mat frame;
  long long frames = 0;
  while (capture.read(frame) && !frame.empty()) ++frames;
  return frames;
}

// The frame rate a capture declares, or 25 where it declares none that makes
// sense.
double FrameRate(const cv::VideoCapture& capture) {
  const double fps = capture.get(cv::CAP_PROP_FPS);
  return fps > 0 && fps < 1000 ? fps : 25.0;
}

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  if (argc == 3 &&
      (std::strcmp(argv[1], "--shots") == 0 || std::strcmp(argv[1], "--frames") == 0)) {
    cv::VideoCapture capture(argv[2], cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
      std::fprintf(stderr, "Rerender: cannot open %s as a video\n", argv[2]);
      return 1;
    }
    if (std::strcmp(argv[1], "--shots") == 0) return PrintShots(capture);
    std::printf("%lld\n", CountFrames(capture));
    return 0;
  }
  bool known = false;
  for (const char* c : kChanges) known = known || (argc == 4 && std::strcmp(argv[3], c) == 0);
  if (!known) {
    std::fprintf(stderr,
                 "usage: Rerender IN OUT CHANGE | Rerender --shots IN | Rerender --frames IN\n"
                 "CHANGE: brighter, darker, blur, noise, recompress, shift, half or gamma\n");
    return 2;
  }
  const std::string change = argv[3];
  cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
  if (!capture.isOpened()) {
    std::fprintf(stderr, "Rerender: cannot open %s as a video\n", argv[1]);
    return 1;
  }
  const double fps = FrameRate(capture);
  cv::Mat frame;
  cv::Mat changed;
  cv::VideoWriter writer;
  cv::RNG rng(20261210);
  long long frames = 0;
  while (capture.read(frame) && !frame.empty()) {
    Change(change, frame, changed, rng);
    if (!writer.isOpened()) {
      const bool opened =
          writer.open(argv[2], cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                      fps, changed.size(), true);
      if (!opened) {
        std::fprintf(stderr, "Rerender: cannot write %s\n", argv[2]);
        return 1;
      }
      writer.set(cv::VIDEOWRITER_PROP_QUALITY, change == "recompress" ? 15 : 95);
    }
    writer.write(changed);
    ++frames;
  }
  if (frames == 0) {
    std::fprintf(stderr, "Rerender: no frame could be read from %s\n", argv[1]);
    return 1;
  }
  writer.release();
  // The writer reports no failure of a single frame, so the file is counted
  // as a reader sees it.
  cv::VideoCapture written(argv[2], cv::CAP_FFMPEG);
  const long long back = written.isOpened() ? CountFrames(written) : 0;
  written.release();
  if (back != frames) {
    std::fprintf(stderr, "Rerender: %s holds %lld frames where %lld were written; it is removed\n",
                 argv[2], back, frames);
    if (std::remove(argv[2]) != 0) {
      std::fprintf(stderr, "Rerender: cannot remove %s: %s\n", argv[2], std::strerror(errno));
    }
    return 1;
  }
  std::printf("%lld\n", frames);
  return 0;
}
