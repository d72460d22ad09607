// Fuzz target: the keyed archive reader, over one archive file. The whole-file check at open,
// the listing of every item, lookups of every item by name with each getter in turn, blocks
// entered and left, and the medium description restored from a "media" block.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "fuzz_input.h"
#include "media/media.h"

namespace {

std::string g_path;

void write_input(const uint8_t *data, size_t size) {
  FILE *f = std::fopen(g_path.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) abort();
}

// Consumes every item of the innermost block, each with another getter, and enters the blocks
// of the names the engine uses.
void drain(Archive *a) {
  for (int i = 0; i < 4096; ++i) {
    const char *name = archive_peek_name(a);
    if (!name) break;
    std::string n = name;  // the getter consumes the item the name belongs to
    int8_t c;
    int32_t l;
    int64_t q;
    double d;
    const uint8_t *bytes;
    size_t length;
    int status;
    switch (i % 5) {
      case 0: archive_get_char(a, n.c_str(), &c); break;
      case 1: archive_get_int(a, n.c_str(), &l); break;
      case 2: archive_get_int64(a, n.c_str(), &q); break;
      case 3: archive_get_double(a, n.c_str(), &d); break;
      default:
        if (archive_get_bytes(a, n.c_str(), &bytes, &length) != 0) (void)archive_get_string(a, n.c_str(), &status);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lvfuzz::use_memory_temp();
  belog_set_console(false);
  std::string dir = (std::filesystem::temp_directory_path() / "lv-fuzz-archive-XXXXXX").string();
  if (!mkdtemp(dir.data())) abort();
  g_path = dir + "/item.arch";
  std::atexit([] { std::filesystem::remove_all(std::filesystem::path(g_path).parent_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_input(data, size);
  std::vector<ArchiveListItem> items;
  std::string error;
  archive_list(g_path.c_str(), items, error);

  if (Archive *a = archive_new(g_path.c_str(), ARCHIVE_READ)) {
    drain(a);
    for (const char *block : {"media", "fp", "scx", "cbr", "fs", "fmlist"}) {
      if (archive_start_block(a, block) == 0) {
        drain(a);
        archive_end_block(a, block);
      }
    }
    archive_free(a);
  }
  if (Archive *a = archive_new(g_path.c_str(), ARCHIVE_READ)) {
    int status = 0;
    if (Medium *m = media_unarchive(a, &status)) media_remove(m);
    archive_free(a);
  }
  return 0;
}
