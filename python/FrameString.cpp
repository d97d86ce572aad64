/*
 * Converts a frame's identifier string between the analysis's run list and FrameString's packed
 * bytes. Of() appends the runs of a built string, From() keeps bytes only after DecodeRuns has
 * checked them, and Into() rebuilds a run list from bytes already in that form.
 */
#include "FrameString.h"

#include <utility>

#include "RunCodec.h"

static_assert(FrameString::kRunBytes == placefinder::kRunBytes,
              "a frame string's runs are laid out as a place map's");

FrameString FrameString::Of(const placefinder::iMarkrun<int16_t>& s,
                            const placefinder::StringLayout& layout) {
  FrameString out;
  out.length = s.length;
  out.layout = layout;
  out.runs.reserve(static_cast<size_t>(s.RunCount()) * kRunBytes);
  placefinder::AppendRuns(s, out.runs);
  return out;
}

bool FrameString::From(int64_t length, std::string runs, FrameString* out, std::string* why) {
  // The callback does nothing, so decoding runs only for its checks. `out->layout` is left as it
  // was, and the caller sets it.
  if (!placefinder::DecodeRuns(length, runs.data(), runs.size(), why,
                               [](size_t, int16_t, int32_t) {})) {
    return false;
  }
  out->length = static_cast<int32_t>(length);
  out->runs = std::move(runs);
  return true;
}

void FrameString::Into(placefinder::iMarkrun<int16_t>& s) const {
  // Into() reads the runs straight from the bytes, relying on From() or Of() having made them
  // whole 6-byte runs.
  s.runs.RemoveAll();
  s.length = length;
  const auto* p = reinterpret_cast<const unsigned char*>(runs.data());
  for (int32_t i = 0; i < RunCount(); ++i, p += kRunBytes) {
    s.runs.Append(placefinder::RunId(p), placefinder::RunCount(p));
  }
}
