/*
 * Converts a string's runs between its entry list and the 6-bytes-a-run form. AppendRuns encodes
 * the entries in list order from the head. ParseString lets DecodeRuns check the bytes and appends
 * each run it accepts.
 */
#include "RunCodec.h"

#include <cassert>

namespace placefinder {

void AppendRuns(const iMarkrun<int16_t>& s, std::string& out) {
  char bytes[kRunBytes];
  for (const auto* node = s.runs.entries->head; node != nullptr; node = node->next) {
    EncodeRun(node->value.key, node->value.data, bytes);
    out.append(bytes, kRunBytes);
  }
}

bool ParseString(int64_t length, const void* runs, size_t bytes, iMarkrun<int16_t>* s,
                 std::string* why) {
  using String = iMarkrun<int16_t>;
  assert(s->runs.entries->count == 0);
  String::Runs& r = s->runs;
  r.Reserve(static_cast<int32_t>(bytes / kRunBytes));
  const bool ok = DecodeRuns(length, runs, bytes, why, [&](size_t i, int16_t id, int32_t count) {
    const double k = static_cast<double>(id);
    if (i == 0) r.minKey = k;
    r.maxKey = k;
    auto* node = r.entries->AddTail(String::Entry{id, count, nullptr});
    // Every tenth run (0, 10, 20, ...) also gets an index entry pointing at its node, and the node
    // keeps that index node.
    if (i % 10 == 0) node->value.indexNode = r.index->AddTail(String::Runs::IndexEntry{id, node});
  });
  // The length is set only when every run passed; on failure `s` keeps the runs added before the
  // refused one.
  if (ok) s->length = static_cast<int32_t>(length);
  return ok;
}

}  // namespace placefinder
