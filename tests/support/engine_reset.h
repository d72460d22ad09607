// Starts a test from a fresh engine state (foundation/engine_state.h: a new one in use until
// the next call; an engine the test creates makes its own on top of it) and puts the pieces
// that stay process-wide back to their start, so that engine tests run in any order in one
// process. The machine's disks are replaced by an empty fake one.
#pragma once

#include <filesystem>
#include <optional>

#include "foundation/engine_state.h"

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
  static std::optional<EngineStateScope> state;
  state.reset();
  state.emplace();
  vk_reset_process_state();
}

}  // namespace lvtest
