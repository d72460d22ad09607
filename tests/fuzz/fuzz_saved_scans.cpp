// Fuzz target: loading a saved-scans file into an empty workspace. The gzip or plain
// container, its chunks and names, the scan list, and the load of every slot it filled (the
// scan's own archives: its context, its medium, its found file systems).
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/belog.h"
#include "fuzz_input.h"
#include "foundation/engine_state.h"
#include "foundation/notify.h"
#include "media/media.h"
#include "scan/driver.h"
#include "scan/saved_scans.h"
#include "scan/scan_ctx.h"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;           // the workspace and, beside it, the input file
ScanWorkspace *g_ws = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lvfuzz::use_memory_temp();
  belog_set_console(false);
  std::string dir = (fs::temp_directory_path() / "lv-fuzz-saved-XXXXXX").string();
  if (!mkdtemp(dir.data())) abort();
  g_dir = dir;
  fs::create_directory(g_dir / "ws");
  g_ws = scan_ctx_workspace_create((g_dir / "ws").c_str());
  if (!g_ws) abort();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fs::path input = g_dir / "scans.vkscans";
  FILE *f = std::fopen(input.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) abort();

  {
    EngineStateScope state;  // each input loads into a fresh engine state, freed after it
    saved_scans_load(g_ws, input.string());
  }

  // Back to an empty workspace for the next input. Nothing may have been written outside it.
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(g_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name != "ws" && name != "scans.vkscans") abort();
  }
  for (const auto &e : fs::directory_iterator(g_dir / "ws", ec)) fs::remove_all(e.path(), ec);
  belog_reset();
  belog_set_console(false);
  return 0;
}
