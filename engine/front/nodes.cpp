// The host's operations on the nodes of a scan's catalogs: children, marking for recovery,
// the selection state of a node, a node's bytes and the bytes its recovery could not read.
//
// A node key carries its scan slot, its found file system and its catalog id (vk_types.h);
// the scan's root and the list of every scan have fixed keys.
#include <memory>
#include <utility>
#include <vector>

#include "catalog/found_fs.h"
#include "catalog/recover.h"
#include "foundation/belog.h"
#include "front/engine_internal.h"
#include "scan/scan_ctx.h"

namespace {

// The catalog id a node key names in its file system (the all-nodes key names the root).
int64_t node_id_of(const FoundFsContext *ctx, uint64_t key) {
  return vk_key_node(key) == kVKKeyLowAllNodes ? ctx->id_root
                                                : static_cast<int64_t>(vk_key_node(key));
}

}  // namespace

VK::NodeList VKEngineCopyNodeChildren(VKEngine *engine, const VK::Node &node) {
  if (engine == nullptr) return {};
  FeCmdBracket cmd(engine, "VKEngineCopyNodeChildren");
  uint64_t key = node.key();
  std::vector<VK::NodeInfo> children;
  int status = 0;
  if (key == kVKKeyNoScan) {
    children = scan_ctx_root_children();
  } else if (vk_key_is_scan_root(key)) {
    found_fs_refresh_scan(scan_ctx_by_key(key));
    status = scan_ctx_scan_children(key, &children);
  } else if (FoundFsContext *ctx = found_fs_by_key(key); ctx != nullptr) {
    status = found_fs_children_infos(ctx, node_id_of(ctx, key), &children);
  } else {
    status = kVKStatusNoFileSystem;
  }
  if (status != 0) {
    print_message("Node %llx: no found file system with that key",
                  static_cast<unsigned long long>(key));
  }
  VK::NodeList list;
  list.reserve(children.size());
  for (const VK::NodeInfo &info : children) list.push_back(std::make_shared<VK::Node>(info));
  cmd.close(status);
  return list;
}

int VKEngineMarkNodes(VKEngine *engine, CXObject *keyArrays, int mark) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineMarkNodes");
  if ((mark != 0 && mark != 1) || cx_class_of(keyArrays) != cx_array_class()) {
    return cmd.close(kVKStatusFailed);
  }
  // Each inner array is a path from a node up to its scan: only its first key is marked (the
  // others are its ancestors, which follow from it). Every array is processed; the first
  // failure is what the caller hears, so an early failing one is not hidden by a later one.
  int result = 0;
  for (size_t i = 0; i < cx_array_count(keyArrays); i++) {
    const auto *keys = static_cast<const CXObject *>(cx_array_get(keyArrays, i));
    int status = 0;
    if (cx_class_of(keys) != cx_array_class() || cx_array_count(keys) == 0) {
      status = kVKStatusFailed;
    } else {
      auto first = static_cast<uint64_t>(
          cx_number_int64(static_cast<const CXObject *>(cx_array_get(keys, 0))));
      bool sameFs = true;
      for (size_t k = 1; k < cx_array_count(keys) && !vk_key_is_scan_root(first); k++) {
        auto key = static_cast<uint64_t>(
            cx_number_int64(static_cast<const CXObject *>(cx_array_get(keys, k))));
        // The path ends at its scan's root (and the host's list root); those carry no file
        // system of their own.
        if (vk_key_is_scan_root(key) || key == kVKKeyNoScan) continue;
        if (vk_key_slot(key) != vk_key_slot(first) || vk_key_fs_index(key) != vk_key_fs_index(first)) {
          sameFs = false;
        }
      }
      if (!sameFs) {
        print_message("Mark nodes: keys of several file systems in one array");
        status = kVKStatusFailed;
      } else if (vk_key_is_scan_root(first)) {
        ScanContext *scx = scan_ctx_by_key(first);
        if (scx == nullptr) {
          status = kVKStatusNoScan;
        } else {
          found_fs_refresh_scan(scx);
          for (ScanFs *f : scx->fsList) {
            FoundFsContext *ctx = found_fs_context(scx, f);
            int st = found_fs_node_select(ctx, ctx->id_root, mark);
            if (st != 0 && status == 0) status = st;
          }
        }
      } else if (FoundFsContext *ctx = found_fs_by_key(first); ctx != nullptr) {
        status = found_fs_node_select(ctx, node_id_of(ctx, first), mark);
      } else {
        status = kVKStatusNoFileSystem;
      }
    }
    if (result == 0) result = status;
  }
  return cmd.close(result);
}

int VKEngineRefreshNodeSelection(VKEngine *engine, VK::Node &node) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineRefreshNodeSelection");
  uint64_t key = node.key();
  VK::NodeInfo info = node.info();
  int status = 0;
  if (key == kVKKeyNoScan || vk_key_is_scan_root(key)) {
    status = scan_ctx_node_info(key, &info);
  } else if (FoundFsContext *ctx = found_fs_by_key(key); ctx == nullptr) {
    status = kVKStatusNoFileSystem;
  } else if (node_id_of(ctx, key) == ctx->id_root) {
    found_fs_sync_selection(ctx);  // the file system's own node keeps its display name
    info.flags = (info.flags & ~VK::kVKNodeSelectionMask) |
                 (static_cast<uint32_t>(ctx->fs->selectionState) & VK::kVKNodeSelectionMask);
  } else {
    status = found_fs_node_info(ctx, node_id_of(ctx, key), &info);
  }
  if (status == 0) node.setInfo(info);
  return cmd.close(status);
}

CXObject *VKEngineCopyNodeData(VKEngine *engine, const VK::Node &node, int64_t offset,
                               int64_t length) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCopyNodeData");
  FoundFsContext *ctx = found_fs_by_key(node.key());
  int status = kVKStatusNoFileSystem;
  CXObject *data = nullptr;
  if (ctx != nullptr) {
    std::vector<uint8_t> bytes;
    status = recover_read_node(ctx, node_id_of(ctx, node.key()), offset, length, &bytes);
    if (status == 0 || status == kVKStatusPartlyUnreadable) {
      data = cx_data_create(bytes.data(), bytes.size());
    }
  }
  cmd.close(status);
  return data;
}

int64_t VKEngineGetNodeUnreadableBytes(VKEngine *engine, const VK::Node &node) {
  if (engine == nullptr) return 0;
  FoundFsContext *ctx = found_fs_by_key(node.key());
  return ctx != nullptr ? found_fs_unreadable_bytes(ctx, node_id_of(ctx, node.key())) : 0;
}

