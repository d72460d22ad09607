// The file systems' hint for the joining of JPEGs (see jpeg_join_fs_hint.h).
#include "scan/jpeg_join_fs_hint.h"

#include <algorithm>

#include "scan/fs_types.h"

// Each file-system type that has an fs_hint slot adds to the same hint, in fs_types order; the
// normalization afterwards leaves it sorted and merged whatever order they added in.
JpegJoinFsHint jpeg_join_fs_hint(CarveContext *ctx, Medium *medium) {
  JpegJoinFsHint hint;
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->fs_hint != nullptr) ops->fs_hint(ctx, medium, &hint);
  }
  jpeg_join_hint_normalize(&hint);
  return hint;
}

// Appends to out without clearing or sorting it, each type with an allocated slot in turn.
void jpeg_join_fs_allocated(CarveContext *ctx, Medium *medium, std::vector<JpegJoinExtent> *out) {
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->allocated != nullptr) ops->allocated(ctx, medium, out);
  }
}

void jpeg_join_hint_normalize(JpegJoinFsHint *hint) {
  auto by_start = [](const auto &a, const auto &b) { return a.start < b.start; };
  std::vector<JpegJoinExtent> &live = hint->live;
  // Zero-length ranges go first, so they never bridge two separate ranges in the merge.
  live.erase(std::remove_if(live.begin(), live.end(), [](const JpegJoinExtent &e) { return e.length == 0; }),
             live.end());
  std::sort(live.begin(), live.end(), by_start);
  std::vector<JpegJoinExtent> merged;
  for (const JpegJoinExtent &e : live) {
    // The end is clamped: start UINT64_MAX - 10 with length 50 ends at UINT64_MAX instead of
    // wrapping.
    const uint64_t end = e.start + std::min(e.length, UINT64_MAX - e.start);
    // Touching ranges merge too: [0,512) then [512,1024) give [0,1024).
    if (!merged.empty() && e.start <= merged.back().start + merged.back().length) {
      JpegJoinExtent &m = merged.back();
      m.length = std::max(m.start + m.length, end) - m.start;
    } else {
      merged.push_back({e.start, end - e.start});
    }
  }
  live = std::move(merged);
  // Stable, so records sharing a start keep the order the types gave them, and the lookup finds
  // the first.
  std::stable_sort(hint->sound_files.begin(), hint->sound_files.end(), by_start);
}

const JpegJoinRecord *jpeg_join_hint_sound_file(const JpegJoinFsHint &hint, uint64_t start) {
  auto it = std::lower_bound(hint.sound_files.begin(), hint.sound_files.end(), start,
                             [](const JpegJoinRecord &j, uint64_t s) { return j.start < s; });
  // Only an exact start matches; a picture starting inside a sound file gets null.
  return it != hint.sound_files.end() && it->start == start ? &*it : nullptr;
}


int jpeg_join_walk_volumes(CarveContext *ctx, Medium *medium) {
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->walk_volumes == nullptr) continue;
    int r = ops->walk_volumes(ctx, medium);
    // The first nonzero status stops the walk; the types after it are not walked.
    if (r != 0) return r;
  }
  return 0;
}
