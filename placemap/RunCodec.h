// RunCodec: a string's runs as the bytes a place map keeps them in (the
// `runs` column) and a frame string travels in: 6 bytes a run, the id as a
// 16-bit and the count as a 32-bit little-endian integer, in ascending id
// order.
//
// DecodeRuns() checks what every reader of such bytes checks: whole runs,
// ids strictly ascending, counts of at least 1 that add up to at most the
// string's length.

#ifndef PLACEMAP_RUNCODEC_H_
#define PLACEMAP_RUNCODEC_H_

#include <cstdint>
#include <string>

#include "iMarkrun.h"

namespace placefinder {

constexpr int kRunBytes = 6;

inline void EncodeRun(int16_t id, int32_t count, char* out) {
  const uint16_t i = static_cast<uint16_t>(id);
  const uint32_t c = static_cast<uint32_t>(count);
  out[0] = static_cast<char>(i & 0xFF);
  out[1] = static_cast<char>(i >> 8);
  out[2] = static_cast<char>(c & 0xFF);
  out[3] = static_cast<char>((c >> 8) & 0xFF);
  out[4] = static_cast<char>((c >> 16) & 0xFF);
  out[5] = static_cast<char>(c >> 24);
}

// The id and the count of the run at `run` (kRunBytes bytes).
inline int16_t RunId(const unsigned char* run) {
  return static_cast<int16_t>(static_cast<uint16_t>(run[0] | run[1] << 8));
}
inline int32_t RunCount(const unsigned char* run) {
  return static_cast<int32_t>(static_cast<uint32_t>(run[2]) | static_cast<uint32_t>(run[3]) << 8 |
                              static_cast<uint32_t>(run[4]) << 16 |
                              static_cast<uint32_t>(run[5]) << 24);
}

// Appends the runs of `s` (one per id, in ascending id order) to `out`.
void AppendRuns(const iMarkrun<int16_t>& s, std::string& out);

// Calls visit(i, id, count) for each run of the `bytes` bytes at `runs`, a
// string of `length` ids, in order, after checking it; returns false with
// the reason in `why` ("run 3 has the count 0") at the first run that fails.
template <class Visit>
bool DecodeRuns(int64_t length, const void* runs, size_t bytes, std::string* why, Visit&& visit) {
  if (length < 0 || length > INT32_MAX) {
    *why = "a length of " + std::to_string(length);
    return false;
  }
  if (bytes % kRunBytes != 0) {
    *why = "runs of " + std::to_string(bytes) + " bytes, not whole (id, count) pairs";
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(runs);
  const size_t n = bytes / kRunBytes;
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i, p += kRunBytes) {
    const int16_t id = RunId(p);
    const int32_t count = RunCount(p);
    if (count < 1) {
      *why = "run " + std::to_string(i) + " has the count " + std::to_string(count);
      return false;
    }
    if (i > 0 && !(RunId(p - kRunBytes) < id)) {
      *why = "run " + std::to_string(i) + " does not follow the ids before it in ascending order";
      return false;
    }
    sum += count;
    if (sum > length) {
      *why = "counts that add up to more than its length " + std::to_string(length);
      return false;
    }
    visit(i, id, count);
  }
  return true;
}

// Rebuilds `s` from a stored length and runs, with the layout every string
// of a collection has (each stored string is a copy): the runs in id order,
// index entries at runs 0, 10, 20, ..., the range from the first to the last
// id. Returns false with the reason when DecodeRuns() refuses the runs.
// REQUIRES: `s` holds no runs.
bool ParseString(int64_t length, const void* runs, size_t bytes, iMarkrun<int16_t>* s,
                 std::string* why);

}  // namespace placefinder

#endif  // PLACEMAP_RUNCODEC_H_
