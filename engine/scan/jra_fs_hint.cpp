// The file systems' hint for the joining of JPEGs (see jra_fs_hint.h).
#include "scan/jra_fs_hint.h"

#include <algorithm>

#include "scan/fs_types.h"

// Each registered file-system type that has a hint callback adds to the same hint, and the result
// is then sorted and merged so lookups can search it.
JraFsHint jra_fs_hint(md *medium) {
  JraFsHint hint;
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->fs_hint != nullptr) ops->fs_hint(medium, &hint);
  }
  jra_hint_normalize(&hint);
  return hint;
}

// Appends every type's allocated extents to out without clearing, sorting or merging it.
void jra_fs_allocated(md *medium, std::vector<JraExtent> *out) {
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->allocated != nullptr) ops->allocated(medium, out);
  }
}

void jra_hint_normalize(JraFsHint *hint) {
  auto by_start = [](const auto &a, const auto &b) { return a.start < b.start; };
  std::vector<JraExtent> &live = hint->live;
  live.erase(std::remove_if(live.begin(), live.end(), [](const JraExtent &e) { return e.length == 0; }),
             live.end());
  std::sort(live.begin(), live.end(), by_start);
  std::vector<JraExtent> merged;
  for (const JraExtent &e : live) {
    // Clamps the end so that start plus length cannot wrap past UINT64_MAX.
    const uint64_t end = e.start + std::min(e.length, UINT64_MAX - e.start);
    // Touching extents merge too: [0,8) and then [8,12) become [0,12).
    if (!merged.empty() && e.start <= merged.back().start + merged.back().length) {
      JraExtent &m = merged.back();
      m.length = std::max(m.start + m.length, end) - m.start;
    } else {
      merged.push_back({e.start, end - e.start});
    }
  }
  live = std::move(merged);
  // Lookups rely on this order; the stable sort keeps records with equal starts in the order they
  // were added.
  std::stable_sort(hint->sound_files.begin(), hint->sound_files.end(), by_start);
}

const JraJoin *jra_hint_sound_file(const JraFsHint &hint, uint64_t start) {
  auto it = std::lower_bound(hint.sound_files.begin(), hint.sound_files.end(), start,
                             [](const JraJoin &j, uint64_t s) { return j.start < s; });
  // Only an exact start matches; with duplicates, the first one added is returned.
  return it != hint.sound_files.end() && it->start == start ? &*it : nullptr;
}


int jra_walk_volumes(CbrContext *ctx, md *medium) {
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->walk_volumes == nullptr) continue;
    int r = ops->walk_volumes(ctx, medium);
    // The first nonzero result is returned at once, so later file-system types are not walked.
    if (r != 0) return r;
  }
  return 0;
}
