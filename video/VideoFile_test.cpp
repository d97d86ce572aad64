/*
 * Checks that VideoFile delivers exactly what VideoSource delivers through the FFmpeg back end
 * after its start-up seek. Each file is read to the end by both readers into a Delivered record,
 * and ExpectSameAsVideoSource compares the records: opening, claimed frame count, frame count,
 * each position, and each frame pixel for pixel. Inputs are the sample videos found in
 * PF_DATA_DIR, generated Motion-JPEG and MPEG-4 clips, damaged copies, a text file and a missing
 * file. A second test covers reading while closed and reopening after a failed Open.
 */
#include "VideoFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VideoSource.h"

namespace placefinder {

namespace {

std::string TempName(const std::string& what) {
  // The process id keeps runs of the test that share the temporary folder from overwriting each
  // other's files.
  return testing::TempDir() + "VideoFile_" + what + "_" + std::to_string(getpid()) + ".avi";
}

// A clip of `frames` frames of 64 x 48 pixels in `fourcc`, each frame a
// different pattern.
std::string WriteClip(const std::string& what, int fourcc, int frames) {
  const std::string name = TempName(what);
  cv::VideoWriter writer(name, cv::CAP_FFMPEG, fourcc, 25.0, cv::Size(64, 48), true);
  EXPECT_TRUE(writer.isOpened()) << what;
  // The seed mixes the frame count and the codec, so each clip gets different random frames.
  cv::RNG random(static_cast<uint64_t>(frames) * 7919 + static_cast<uint64_t>(fourcc));
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame(48, 64, CV_8UC3);
    random.fill(frame, cv::RNG::UNIFORM, 0, 256);
    writer.write(frame);
  }
  return name;
}

std::string ReadBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of the first `bytes` bytes of `from`, or of all of them with every
// byte from `bytes` on inverted; a damaged file.
std::string WriteDamaged(const std::string& from, const std::string& what, size_t bytes,
                         bool invertRest) {
  std::string data = ReadBytes(from);
  if (invertRest) {
    // Only every 97th byte is inverted, starting at `bytes`: with bytes = 1000, bytes 1000, 1097,
    // 1194 and so on change and the rest stay as they were.
    for (size_t i = bytes; i < data.size(); i += 97) data[i] = static_cast<char>(~data[i]);
  } else {
    // The min keeps a `bytes` past the end from growing the file; 0 leaves an empty file.
    data.resize(std::min(bytes, data.size()));
  }
  const std::string name = TempName(what);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // anyone opens the file.
  std::ofstream(name, std::ios::binary) << data;
  return name;
}

// What a reader delivers from a file: whether it opens, the frames and
// their positions, and the frame count the file claims.
struct Delivered {
  bool opened = false;
  double claimed = 0;
  std::vector<cv::Mat> frames;
  std::vector<double> positions;
};

Delivered ThroughVideoSource(const std::string& name) {
  Delivered d;
  VideoSource source;
  d.opened = source.OpenFile(name, cv::CAP_FFMPEG);
  // A file that fails to open leaves claimed at 0 and no frames, which the comparison then expects
  // of VideoFile too.
  if (!d.opened) return d;
  source.StartupSeek();
  d.claimed = source.Get(cv::CAP_PROP_FRAME_COUNT);
  cv::Mat frame;
  while (source.Read(frame)) {
    // Each frame is cloned because `frame` is passed back into the next Read; without clones the
    // stored Mats could all share one buffer.
    d.frames.push_back(frame.clone());
    d.positions.push_back(source.Get(cv::CAP_PROP_POS_MSEC));
  }
  return d;
}

Delivered ThroughVideoFile(const std::string& name) {
  Delivered d;
  VideoFile file;
  d.opened = file.Open(name);
  if (!d.opened) return d;
  d.claimed = file.claimedFrames();
  cv::Mat frame;
  while (file.Read(frame)) {
    d.frames.push_back(frame.clone());
    d.positions.push_back(file.positionMs());
  }
  return d;
}

void ExpectSameAsVideoSource(const std::string& name) {
  SCOPED_TRACE(name);
  const Delivered expected = ThroughVideoSource(name);
  const Delivered got = ThroughVideoFile(name);
  // Asserted rather than expected, so a reader that opens when the other does not stops here
  // instead of failing every frame comparison.
  ASSERT_EQ(got.opened, expected.opened);
  EXPECT_EQ(got.claimed, expected.claimed);
  ASSERT_EQ(got.frames.size(), expected.frames.size());
  for (size_t i = 0; i < got.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.positions[i], expected.positions[i]);
    ASSERT_EQ(got.frames[i].size(), expected.frames[i].size());
    ASSERT_EQ(got.frames[i].type(), CV_8UC3);
    // An infinity norm of 0 means no channel of any pixel differs.
    EXPECT_EQ(cv::norm(got.frames[i], expected.frames[i], cv::NORM_INF), 0.0);
  }
}

TEST(VideoFileTest, DeliversWhatTheCaptureBackEndDeliversAfterTheStartupSeek) {
  bool anySample = false;
  for (const char* sample : {"Megamind.avi", "tree.avi", "vtest.avi"}) {
    const std::string name = std::string(PF_DATA_DIR) + "/" + sample;
    // Missing samples are skipped, so the test still runs on a machine without them.
    if (!std::ifstream(name).good()) continue;
    anySample = true;
    ExpectSameAsVideoSource(name);
  }
  if (!anySample) std::fprintf(stderr, "no sample video in %s; small clips only\n", PF_DATA_DIR);

  std::vector<std::string> made;
  for (const int frames : {1, 2, 3, 30}) {
    made.push_back(WriteClip("mjpg" + std::to_string(frames),
                             cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), frames));
    made.push_back(WriteClip("xvid" + std::to_string(frames),
                             cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), frames));
  }
  // The last clip pushed is the 30-frame XVID one, the base for the damaged copies.
  const std::string whole = made.back();  // 30 frames of MPEG-4 part 2
  const size_t size = ReadBytes(whole).size();
  made.push_back(WriteDamaged(whole, "cut_half", size / 2, false));
  made.push_back(WriteDamaged(whole, "cut_header", 100, false));
  made.push_back(WriteDamaged(whole, "scrambled", size / 3, true));
  made.push_back(WriteDamaged(whole, "empty", 0, false));
  const std::string text = TempName("text");
  std::ofstream(text) << "not a video\n";
  made.push_back(text);
  // This name is never created, so both readers must fail to open it and its std::remove just
  // returns an error.
  made.push_back(TempName("missing"));
  for (const std::string& name : made) ExpectSameAsVideoSource(name);
  for (const std::string& name : made) std::remove(name.c_str());
}

TEST(VideoFileTest, ReadsNothingWhenClosedAndOpensAgainAfterAFailure) {
  VideoFile file;
  cv::Mat frame;
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(file.Read(frame));
  EXPECT_EQ(file.positionMs(), 0.0);
  EXPECT_FALSE(file.Open(TempName("missing")));
  EXPECT_FALSE(file.Read(frame));
  const std::string clip = WriteClip("reopen", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 2);
  ASSERT_TRUE(file.Open(clip));
  EXPECT_TRUE(file.Read(frame));
  EXPECT_EQ(frame.size(), cv::Size(64, 48));
  file.Close();
  EXPECT_FALSE(file.Read(frame));
  std::remove(clip.c_str());
}

}  // namespace

}  // namespace placefinder
