// The host's operations on the scans of the workspace: listing, deleting, their found file
// systems as nodes, saving a scan into a file and loading the scans of such a file, and the
// paths of the engine log's copies.
#include <memory>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "foundation/belog.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "front/engine_settings.h"
#include "front/scan_record.h"
#include "scan/driver.h"
#include "scan/saved_scans.h"
#include "scan/scan_ctx.h"

VK::ScanList VKEngineCopyScans(VKEngine *engine) {
  if (engine == nullptr) return {};
  FeCmdBracket cmd(engine, "VKEngineCopyScans");
  VK::ScanList list;
  for (const ScanInfo &info : scan_ctx_list()) list.push_back(std::make_shared<VKScanRecord>(info));
  cmd.close(kVKStatusOK);
  return list;
}

int VKEngineDeleteScan(VKEngine *engine, const VK::Scan &scan) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineDeleteScan");
  auto claim = scan_claim();
  ScanContext *scx = scan_ctx_by_key(scan.key);
  int status;
  if (scx == nullptr) {
    print_message("Delete scan %llx: no scan with that key",
                  static_cast<unsigned long long>(scan.key));
    status = kVKStatusNoScan;
  } else if (scx == scan_running()) {
    print_message("Delete scan %s: the scan is running", scx->name.c_str());
    status = kVKStatusFailed;
  } else {
    status = scan_ctx_delete(scx);
  }
  return cmd.close(status);
}

int VKEngineDeleteAllScans(VKEngine *engine) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineDeleteAllScans");
  int status;
  auto claim = scan_claim();
  ScanContext *running = scan_running();
  if (running == nullptr) {
    status = scan_ctx_delete_all();
  } else {
    // The running scan stays; the others go.
    status = 0;
    for (int n = 1; n <= kScanNumSlots; n++) {
      ScanContext *scx = scan_ctx_by_slot(n);
      if (scx == nullptr || scx == running) continue;
      int st = scan_ctx_delete(scx);
      if (st != 0 && status == 0) status = st;
    }
    print_message("Delete all scans: %s is running and is kept", running->name.c_str());
    if (status == 0) status = kVKStatusFailed;
  }
  return cmd.close(status);
}

// The found file systems of a scan that have nodes, as nodes under the scan.
VK::NodeList VKEngineCopyScanChildren(VKEngine *engine, const VK::Scan &scan) {
  if (engine == nullptr) return {};
  FeCmdBracket cmd(engine, "VKEngineCopyScanChildren");
  std::vector<VK::NodeInfo> children;
  if (vk_key_is_scan_root(scan.key)) found_fs_refresh_scan(scan_ctx_by_key(scan.key));  // catalogs opened
  int status = scan_ctx_scan_children(scan.key, &children);
  if (status != 0) {
    print_message("Scan %llx: no scan with that key", static_cast<unsigned long long>(scan.key));
  }
  VK::NodeList list;
  for (const VK::NodeInfo &info : children) list.push_back(std::make_shared<VK::Node>(info));
  cmd.close(status);
  return list;
}

int VKEngineSaveScanToFile(VKEngine *engine, const VK::Scan &scan, const CX::String &path,
                           bool replace) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineSaveScanToFile");
  ScanContext *scx = scan_ctx_by_key(scan.key);
  int status = kVKStatusFailed;
  if (scx == nullptr) {
    print_message("Save scan %llx to \"%s\": no scan with that key",
                  static_cast<unsigned long long>(scan.key), path.utf8());
  } else if (be_get_engine_state() != kBeStateIdle) {
    print_message("Save scan %llx: the engine is busy", static_cast<unsigned long long>(scan.key));
  } else {
    status = saved_scans_save(scx, path.utf8(), replace);
  }
  return cmd.close(status);
}

int VKEngineLoadScansFromFile(VKEngine *engine, const CX::String &path) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineLoadScansFromFile");
  int status = kVKStatusFailed;
  if (be_get_engine_state() != kBeStateIdle) {
    print_message("Load scans from \"%s\": the engine is busy", path.utf8());
  } else {
    status = saved_scans_load(vk_workspace(engine), path.utf8());
  }
  return cmd.close(status);
}

CX::String VKEngineGetScanLogPath(VKEngine *engine, int n) {
  if (engine == nullptr || n < 0) return CX::String();
  FeCmdBracket cmd(engine, "VKEngineGetScanLogPath");
  std::string path = belog_copy_path(n);
  cmd.close(kVKStatusOK);
  return CX::String(path.c_str());
}

