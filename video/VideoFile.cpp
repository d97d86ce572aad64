#include "VideoFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

namespace placefinder {

namespace {

// Packets of other streams, or decoder errors, in a row before the file is
// taken to have no more frames.
constexpr int kMaxFailedPackets = 1 << 9;

double Ratio(AVRational r) { return r.num == 0 || r.den == 0 ? 0.0 : double(r.num) / r.den; }

}  // namespace

struct VideoFile::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  int streamIndex = -1;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* bgr = nullptr;  // the converted picture, at the coded size
  SwsContext* convert = nullptr;
  int width = 0;  // of the frames delivered (the stream's size)
  int height = 0;
  int rotation = 0;  // degrees clockwise that turn a stored picture upright
  int64_t framesRead = 0;
  int64_t pts = AV_NOPTS_VALUE;  // of the last frame read
  cv::Mat rotated;               // scratch for rotated streams

  ~State() {
    sws_freeContext(convert);
    av_frame_free(&bgr);
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  bool Open(const std::string& name, int threads);
  bool Grab();
  bool Retrieve(cv::Mat& frame);

  double FramesPerSecond() const {
    const double fps = Ratio(stream->avg_frame_rate);
    if (fps >= 0.000025) return fps;
    const double base = Ratio(stream->time_base);
    return base > 0 ? 1.0 / base : 0.0;
  }
};

bool VideoFile::State::Open(const std::string& name, int threads) {
  if (avformat_open_input(&format, name.c_str(), nullptr, nullptr) < 0) return false;
  if (avformat_find_stream_info(format, nullptr) < 0) return false;
  // The first video stream is the video; when it cannot be decoded, the file
  // cannot be read, whatever other streams it has.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* parameters = format->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) return false;
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) return false;
    // As many decoding threads as cores, up to the 16 FFmpeg advises, unless
    // the program says otherwise.
    codec->thread_count =
        threads > 0 ? std::min(threads, 16)
                    : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    if (avcodec_parameters_to_context(codec, parameters) < 0) return false;
    if (avcodec_open2(codec, decoder, nullptr) < 0) return false;
    // Some decoders change the size; the stream's own is the frames' size.
    if (parameters->width != 0) codec->width = parameters->width;
    if (parameters->height != 0) codec->height = parameters->height;
    streamIndex = static_cast<int>(i);
    stream = format->streams[i];
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix != nullptr) {
      rotation = -static_cast<int>(
          std::lround(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix))));
      rotation = ((rotation % 360) + 360) % 360;
    }
    packet = av_packet_alloc();
    picture = av_frame_alloc();
    bgr = av_frame_alloc();
    return packet != nullptr && picture != nullptr && bgr != nullptr;
  }
  return false;
}

bool VideoFile::State::Grab() {
  // A stream that says how many frames it holds ends one frame after that.
  if (stream->nb_frames > 0 && framesRead > stream->nb_frames) return false;
  pts = AV_NOPTS_VALUE;
  // The decoder may hold another frame of the packet it was last given.
  bool valid = avcodec_receive_frame(codec, picture) >= 0;
  int failed = 0;
  while (!valid) {
    av_packet_unref(packet);
    int status = av_read_frame(format, packet);
    if (status == AVERROR(EAGAIN)) continue;
    if (status == AVERROR_EOF) {
      // An empty packet drains the frames the decoder still holds.
      packet->data = nullptr;
      packet->size = 0;
      packet->stream_index = streamIndex;
    }
    if (packet->stream_index != streamIndex) {
      av_packet_unref(packet);
      if (++failed > kMaxFailedPackets) break;
      continue;
    }
    if (avcodec_send_packet(codec, packet) < 0) break;
    status = avcodec_receive_frame(codec, picture);
    if (status >= 0) {
      valid = true;
    } else if (status != AVERROR(EAGAIN) && ++failed > kMaxFailedPackets) {
      break;
    }
  }
  if (!valid) return false;
  // The frame's best-effort time, unless it has none or says 0, which some
  // streams say of every frame: then the time of its packet.
  const int64_t best = picture->best_effort_timestamp;
  pts = best != AV_NOPTS_VALUE && best != 0 ? best : picture->pkt_dts;
  ++framesRead;
  return true;
}

bool VideoFile::State::Retrieve(cv::Mat& frame) {
  if (picture->data[0] == nullptr) return false;
  if (convert == nullptr || width != stream->codecpar->width ||
      height != stream->codecpar->height || bgr->data[0] == nullptr) {
    // The conversion runs over the whole coded picture, whose sides some of
    // the converter's fast paths expect to be aligned; the frame is its
    // top-left part.
    const int codedWidth = codec->coded_width;
    const int codedHeight = codec->coded_height;
    convert = sws_getCachedContext(
        convert, codedWidth, codedHeight, static_cast<AVPixelFormat>(picture->format), codedWidth,
        codedHeight, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (convert == nullptr) return false;
    av_frame_unref(bgr);
    bgr->format = AV_PIX_FMT_BGR24;
    bgr->width = codedWidth;
    bgr->height = codedHeight;
    if (av_frame_get_buffer(bgr, 32) != 0) return false;
    width = stream->codecpar->width;
    height = stream->codecpar->height;
  }
  // A stream whose size exceeds its coded picture gives nothing to show.
  if (width <= 0 || height <= 0 || width > bgr->width || height > bgr->height) return false;
  // A frame that is the whole coded picture, upright, is converted straight
  // into the caller's image when its rows are aligned as the converter's
  // fast paths want them: the same pixels without a copy of the frame.
  if (rotation == 0 && width == bgr->width && height == bgr->height) {
    frame.create(height, width, CV_8UC3);
    uint8_t* const target[4] = {frame.data, nullptr, nullptr, nullptr};
    const int targetStride[4] = {static_cast<int>(frame.step[0]), 0, 0, 0};
    if (reinterpret_cast<uintptr_t>(frame.data) % 16 == 0 && targetStride[0] % 16 == 0) {
      sws_scale(convert, picture->data, picture->linesize, 0, picture->height, target,
                targetStride);
      return true;
    }
  }
  sws_scale(convert, picture->data, picture->linesize, 0, picture->height, bgr->data,
            bgr->linesize);
  const cv::Mat converted(height, width, CV_8UC3, bgr->data[0],
                          static_cast<size_t>(bgr->linesize[0]));
  switch (rotation) {
    case 90:
      cv::rotate(converted, frame, cv::ROTATE_90_CLOCKWISE);
      break;
    case 180:
      cv::rotate(converted, frame, cv::ROTATE_180);
      break;
    case 270:
      cv::rotate(converted, frame, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      converted.copyTo(frame);
  }
  return !frame.empty();
}

VideoFile::VideoFile() = default;
VideoFile::~VideoFile() = default;

bool VideoFile::Open(const std::string& name) {
  state_ = std::make_unique<State>();
  if (!state_->Open(name, decodingThreads_)) state_.reset();
  return state_ != nullptr;
}

bool VideoFile::isOpen() const { return state_ != nullptr; }

void VideoFile::Close() { state_.reset(); }

bool VideoFile::Read(cv::Mat& frame) {
  return state_ != nullptr && state_->Grab() && state_->Retrieve(frame);
}

double VideoFile::positionMs() const {
  if (state_ == nullptr || state_->pts == AV_NOPTS_VALUE) return 0;
  // The difference wraps as two's complement when the stream has no start
  // time, rather than overflowing: such positions come out far out of range.
  const int64_t since = static_cast<int64_t>(static_cast<uint64_t>(state_->pts) -
                                             static_cast<uint64_t>(state_->stream->start_time));
  return static_cast<double>(since) * Ratio(state_->stream->time_base) * 1000;
}

double VideoFile::claimedFrames() const {
  if (state_ == nullptr) return 0;
  const AVStream* stream = state_->stream;
  if (stream->nb_frames != 0) return static_cast<double>(stream->nb_frames);
  double seconds = static_cast<double>(state_->format->duration) / AV_TIME_BASE;
  if (seconds < 0.000025) {
    seconds = static_cast<double>(stream->duration) * Ratio(stream->time_base);
  }
  return std::floor(seconds * state_->FramesPerSecond() + 0.5);
}

void VideoFile::QuietDecoder() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace placefinder
