// Puts every process-wide piece of the engine back to its start, so that engine tests run in
// any order in one process. The machine's disks are replaced by an empty fake one.
#pragma once

#include <filesystem>

#include "foundation/belog.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "media/diskimage.h"
#include "foundation/fileobj.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/props.h"
#include "scan/driver.h"
#include "scan/scx.h"
#include "support/test_files.h"

namespace lvtest {

inline void reset_engine_state() {
  static TempDir fakeRoots("lv-noroots");  // an empty machine: no disks, no mounts
  std::filesystem::create_directories(fakeRoots.path() / "sys/block");
  std::filesystem::create_directories(fakeRoots.path() / "dev");
  write_file(fakeRoots.path() / "mountinfo", "");
  CXDiskRoots roots;
  roots.sys = fakeRoots / "sys";
  roots.dev = fakeRoots / "dev";
  roots.mountinfo = fakeRoots / "mountinfo";
  vk_set_disk_roots(roots);
  scx_reset();
  fm_reset();
  scan_driver_reset();
  media_reset();
  disk_image_reset();
  vfile_reset();
  nb_reset();
  vk_notification_center_reset();
  prefs_reset();
  prop_tree_reset();
  be_progress_reset_all();
  belog_reset();
  belog_set_console(false);
  lstr_reset();
}

}  // namespace lvtest
