// Puts every process-wide piece of the engine back to its start, so that engine tests run in
// any order in one process. The machine's disks are replaced by an empty fake one.
#pragma once

#include <filesystem>

#include "front/engine_internal.h"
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
  vk_reset_process_state();
}

}  // namespace lvtest
