// Fuzz target: every registered format module over one card. The card is opened as a medium
// and carved as a deep scan carves it: the block pass in 512-byte steps through the prefilter
// and the candidate modules, then the parse of every start found, each module reading the
// file it recognised from the medium, and the joining of JPEGs found in pieces that follows.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "scan/jpeg_reassembly.h"
#include "support/card_carver.h"

namespace {

std::unique_ptr<lvtest::CardCarver> g_carver;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lvfuzz::use_memory_temp();
  lvtest::reset_module_registry();
  g_carver = std::make_unique<lvtest::CardCarver>("lv-fuzz-card");
  std::atexit([] { g_carver.reset(); });
  return 0;
}

// Larger cards add time per input, not paths through the modules.
constexpr uint64_t kMaxCarvedBytes = 4u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const lvfuzz::Card card = lvfuzz::card_of(data, size);
  if (card.size > kMaxCarvedBytes) return 0;
  const std::vector<uint8_t> bytes = card.bytes();
  if (!g_carver->open(std::string(bytes.begin(), bytes.end()))) abort();
  bool ok = false;
  std::vector<Span> spans = g_carver->carve(&ok);
  if (ok) jpeg_join_reassemble(g_carver->context(), g_carver->medium());
  // Every span found lies on the card.
  for (const Span &s : spans) {
    if (s.start >= card.size) abort();
  }
  g_carver->close();
  error_clear();
  return 0;
}
