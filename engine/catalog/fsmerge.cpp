// The registry of the merge of carved files with file-system files (see fsmerge.h).
#include "catalog/fsmerge.h"

#include <atomic>

namespace {
std::atomic<const CatMergeOps *> g_merge{nullptr};
}  // namespace

void cat_set_merge(const CatMergeOps *ops) { g_merge = ops; }
const CatMergeOps *cat_merge() { return g_merge.load(); }
