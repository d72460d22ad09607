// A small file module of a made-up format for tests: the framework, the span parse and the
// scan driver are driven end to end with a format no card holds by chance.
//
// A planted file is "LVPLANT1", a little-endian u32 with the file's whole length (header
// included, at least 12), then filler bytes. Its module ("plnt") files into "Misc/Plant" with
// names "P00001.plnt"; start strength 64 (a strong start).
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/fm.h"

constexpr uint32_t PLANT_FM_ID = fm_id("plnt");
constexpr size_t PLANT_HEADER = 12;
constexpr uint32_t PLANT_MATCH = fm_match_word(64, 0x40);

// Registers the module through the framework (once; again returns the same module) and loads
// its properties. Null when registration was refused.
FileModule *plant_register();
// Removes it from the registry (when registered).
void plant_unregister();
// Writes a planted file of length bytes (at least PLANT_HEADER, at most UINT32_MAX) into buf;
// the filler depends on seed and never contains the signature. Returns length, or 0 when the
// length is out of range.
size_t plant_write(uint8_t *buf, size_t length, uint32_t seed = 0);
