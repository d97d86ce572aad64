// VideoFile: a video file decoded frame by frame straight through FFmpeg's
// libraries, for a program that reads files only and so need not load the
// capture back ends (VideoSource), whose libraries take a good part of a
// short run just to load.
//
// It delivers the frames and positions that VideoSource gives through the
// FFmpeg back end after the start-up seek: every frame from the first, as
// 8-bit BGR at the stream's size (turned upright where the stream says it is
// stored rotated), with the position of each as the back end reports it.
// Both read the same libraries the same way; VideoFile_test compares them
// frame by frame on the sample videos and on damaged and tiny files.
//
// Not thread-safe.

#ifndef VIDEO_VIDEOFILE_H_
#define VIDEO_VIDEOFILE_H_

#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace placefinder {

class VideoFile {
 public:
  VideoFile();
  ~VideoFile();
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;

  // Opens `name` and the decoder of its first video stream. Returns false
  // when the file cannot be read, holds no video stream or has no decoder; a
  // file open before is closed first either way.
  bool Open(const std::string& name);
  bool isOpen() const;

  // The threads the decoder of the next Open() may use: 0, the default, as
  // many as the machine has cores (at most 16); 1 decodes on the caller's
  // thread, for a program asked to use one core. REQUIRES: threads >= 0.
  void SetDecodingThreads(int threads) { decodingThreads_ = threads; }
  void Close();

  // Decodes the next frame into `frame`. False at the end of the file, when
  // the rest cannot be decoded, or when no file is open.
  bool Read(cv::Mat& frame);

  // The position of the last frame read, in milliseconds from the start of
  // the stream; 0 before the first frame and for frames without a time.
  double positionMs() const;
  // How many frames the file says it holds (from its header, or its duration
  // and frame rate), 0 when it does not say.
  double claimedFrames() const;

  // Stops FFmpeg's own messages on standard error, for the whole process.
  static void QuietDecoder();

 private:
  int decodingThreads_ = 0;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace placefinder

#endif  // VIDEO_VIDEOFILE_H_
