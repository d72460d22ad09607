// Fuzz target: the entropy reader of the joining of pictures found in pieces, on card bytes
// taken for a JPEG (sequential or progressive: its scans, the marker segments between them,
// restart markers, end-of-band runs). It reads the input from its start, in three pieces, and
// takes its states up again at a break with other continuations, as the search's trials do;
// and it makes the rows at 1/8 scale from the DC values it reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "scan/jpeg_reassembly.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  belog_set_console(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  const std::string all(reinterpret_cast<const char *>(data), size);
  jpeg_join_entropy_verdict({all});
  // The rows from the reader's DC values, beside the decoder's.
  jpeg_join_dc_lines_differ(all);
  // The last bytes choose a break and where the pieces are cut.
  const size_t at = (static_cast<size_t>(data[size - 1]) << 8 | data[size - 2]) * 7 % size;
  const size_t other = (static_cast<size_t>(data[size - 3]) << 8 | data[size - 4]) * 13 % size;
  jpeg_join_entropy_verdict({all.substr(0, at), all.substr(at, other), all.substr(at + std::min(other, size - at))});
  jpeg_join_entropy_trials(all, at, {all.substr(at), all.substr(other), std::string(), all.substr(at / 2), all.substr(at)});
  return 0;
}
