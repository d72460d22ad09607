// The file-system type the carved files are merged with (see fsmerge.h).
#include "catalog/fsmerge.h"

#include "scan/fs_types.h"

const FsTypeOps *cat_merge_type() {
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->merge_begin != nullptr && ops->merge_offer != nullptr) return ops;
  }
  return nullptr;
}
