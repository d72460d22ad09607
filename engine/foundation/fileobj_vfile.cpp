// The registry of virtual files: paths whose file objects are served by an operation table
// (disk images), matched exactly.
#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/fileobj.h"
#include "foundation/status.h"

namespace {

// One registered path. The table and data pointers are stored as given, not copied, so they must
// stay valid while the path is registered.
struct VEntry {
  std::string path;
  const VFileOps *ops;
  void *data;
};

// The virtual files of one engine, a record of its state (foundation/engine_state.h).
struct Registry {
  std::mutex mutex;
  std::vector<VEntry> entries;
};

Registry &registry() { return engine_state_record<Registry>(kStateVFiles); }

}  // namespace

int vfile_register(const char *path, const VFileOps *ops, void *data) {
  // A null path or table is refused with kVKStatusNoScan; a null `data` is accepted.
  if (!path || !ops) return kVKStatusNoScan;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A path already present is updated in place, so each path has at most one entry.
  for (VEntry &e : r.entries) {
    if (e.path == path) {
      e.ops = ops;
      e.data = data;
      return 0;
    }
  }
  // Only the allocation of a new entry can fail; its bad_alloc becomes kVKStatusNoMemory.
  try {
    r.entries.push_back({path, ops, data});
  } catch (const std::bad_alloc &) {
    return kVKStatusNoMemory;
  }
  return 0;
}

// Either output may be null to test only for presence.
bool vfile_lookup(const char *path, const VFileOps **ops, void **data) {
  if (!path) return false;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const VEntry &e : r.entries) {
    if (e.path == path) {
      if (ops) *ops = e.ops;
      if (data) *data = e.data;
      return true;
    }
  }
  return false;
}

int vfile_unregister(const char *path) {
  if (!path) return kVKStatusNoScan;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = std::find_if(r.entries.begin(), r.entries.end(),
                         [&](const VEntry &e) { return e.path == path; });
  // Unregistering an unknown path returns kVKStatusFailed.
  if (it == r.entries.end()) return kVKStatusFailed;
  r.entries.erase(it);
  return 0;
}

FileObj *vfile_stack(FileObj *below, const VFileOps *ops, void *data) {
  if (!below || !ops) return nullptr;
  FileObj *f = new (std::nothrow) FileObj;
  if (!f) {
    add_error(kErrObjectAlloc);
    return nullptr;
  }
  // The new object takes the path, mode, flags and saved kind of `below`, but not its position or
  // kind: it starts at position 0 with kind closed.
  f->path = below->path;
  f->mode = below->mode;
  f->openFlags = below->openFlags;
  f->savedKind = below->savedKind;
  f->ops = ops;
  f->opsData = data;
  f->below = below;
  // If the handler refuses, the new object is deleted and null is returned, leaving `below` with
  // the caller.
  if (ops->stack && ops->stack(f, data) != 0) {
    f->below = nullptr;
    delete f;
    return nullptr;
  }
  return f;
}

