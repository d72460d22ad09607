// The file-system types of an engine (see fs_types.h).
#include "scan/fs_types.h"

#include "foundation/engine_state.h"

EngineFs &engine_fs() { return engine_state_record<EngineFs>(kStateFsTypes); }

void fs_type_add(const FsTypeOps *ops) {
  // A null table, type 0 or a type of 16 or more is dropped, so the index always stays inside the
  // 16 slots of types; an add for a number already held replaces that entry.
  if (ops == nullptr || ops->type < 1 || ops->type >= kFsTypeLimit) return;
  EngineFs &fs = engine_fs();
  std::lock_guard<std::mutex> lock(fs.mutex);
  fs.types[ops->type] = ops;
}

void fs_type_remove(int type) {
  if (type < 1 || type >= kFsTypeLimit) return;
  EngineFs &fs = engine_fs();
  std::lock_guard<std::mutex> lock(fs.mutex);
  // A null slot is what fs_type_ops and fs_types read as "no such type".
  fs.types[type] = nullptr;
}

const FsTypeOps *fs_type_ops(int type) {
  if (type < 1 || type >= kFsTypeLimit) return nullptr;
  EngineFs &fs = engine_fs();
  std::lock_guard<std::mutex> lock(fs.mutex);
  return fs.types[type];
}

void fs_type_set_common(const FsTypeOps *ops) {
  EngineFs &fs = engine_fs();
  std::lock_guard<std::mutex> lock(fs.mutex);
  fs.common = ops;
}

const FsTypeOps *fs_type_common() {
  EngineFs &fs = engine_fs();
  std::lock_guard<std::mutex> lock(fs.mutex);
  return fs.common;
}

std::vector<const FsTypeOps *> fs_types() {
  std::vector<const FsTypeOps *> out;
  // Each type goes through fs_type_ops, which takes the mutex once per type rather than for the
  // whole walk, so adds or removes made meanwhile may show in the list.
  for (int type = 1; type < kFsTypeLimit; ++type) {
    if (const FsTypeOps *ops = fs_type_ops(type)) out.push_back(ops);
  }
  return out;
}
