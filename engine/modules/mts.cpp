// The MTS module ("m2ts"): AVCHD and Blu-ray transport streams of 192-byte packets (a 4-byte
// arrival time stamp before each 188-byte packet), recovered whole from the first packet to
// the last one that continues the stream. The packet walk (shared with the MPEG module's
// 188-byte transport streams) checks the sync byte of every packet and the continuity
// counter of every stream, so a stream is never cut at a PAT or a key frame, and foreign
// data (another file, another stream's packets, free space) ends it where it begins.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr uint32_t kPacket = 192;
constexpr uint32_t kSyncAt = 4;
constexpr uint64_t kMinPackets = 100;
constexpr size_t kChunk = kPacket * 5461;  // about 1 MiB of whole packets

// The arrival time stamp's two copy-permission bits are 0 in recorded streams.
bool packet_ok(const uint8_t *p) { return cur_be32(p) < 0x40000000u && p[kSyncAt] == 0x47; }

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  if (len < static_cast<int32_t>(3 * kPacket)) return 0;
  for (uint32_t i = 0; i < 3; ++i)
    if (!packet_ok(buf + i * kPacket)) return 0;
  return fm_match_word(64, 0x40);
}

// Start bytes: a time stamp below 0x40000000, then the sync byte.
constexpr auto kStamp = [] {
  std::array<char, 0x40> a{};
  for (int i = 0; i < 0x40; ++i) a[static_cast<size_t>(i)] = static_cast<char>(i);
  return a;
}();

}  // namespace

FmResult mts_parse(const AvJob &job) {
  FmResult r;
  AvTsRun run = av_ts_walk(job.medium, job.start, job.limit, kPacket, kSyncAt);
  if (run.packets < kMinPackets) {
    r.reason = "Too few packets";
    return r;
  }
  if (job.size_limit && run.at_limit && run.end + kPacket > job.size_limit) {
    r.reason = "Too large";
    return r;
  }
  r.status = FM_FOUND;
  r.end = run.end;
  r.fence = run.end;
  r.flags = run.read_error ? SPAN_BAD : 0;
  return r;
}

namespace {

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, mts_parse, AvBounds{}); }

}  // namespace

extern const FmDescriptor fm_desc_mts = {
    .code = "m2ts",
    .display_name = "MTS",
    .settings_name = "Built-in MTS module",
    .starts_var = "m2ts starts",
    .types = {{"Movies/MTS/M.mts"}},
    .start_bytes = {std::string_view(kStamp.data(), kStamp.size()), "", "", "", "\x47"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 64LL << 30, 0}},
    .patterns = {"*.mts", "*.MTS", "*.m2ts", "*.M2TS"},
    .match = match,
    .parse = parse,
    .name = av_name,
};

AvTsRun av_ts_walk(Medium *medium, uint64_t start, uint64_t limit, uint32_t packet_size, uint32_t sync_at) {
  AvTsRun run;
  run.end = start;
  std::array<int8_t, 8192> last_cc;  // per PID; -1 = not seen
  last_cc.fill(-1);
  std::array<uint8_t, 8192> repeats{};
  std::vector<uint8_t> buf;
  const size_t chunk = static_cast<size_t>(packet_size) * (kChunk / kPacket);
  uint64_t pos = start;
  for (;;) {
    if (pos >= limit || limit - pos < packet_size) {
      run.at_limit = true;
      break;
    }
    if (!av_read_chunk(medium, pos, limit, chunk, &buf)) {
      run.read_error = true;
      break;
    }
    const size_t whole = buf.size() / packet_size * packet_size;
    if (whole == 0) {
      run.at_limit = limit - pos < packet_size;
      break;
    }
    size_t off = 0;
    for (; off < whole; off += packet_size) {
      const uint8_t *p = buf.data() + off;
      if (sync_at == 4 && cur_be32(p) >= 0x40000000u) break;
      const uint8_t *t = p + sync_at;
      if (t[0] != 0x47) break;
      const uint32_t pid = (t[1] & 0x1F) << 8 | t[2];
      const uint8_t afc = (t[3] >> 4) & 3;
      if (afc == 0) break;  // reserved
      if (pid == 0x1FFF) continue;  // null packets carry no counter
      const int8_t cc = static_cast<int8_t>(t[3] & 0x0F);
      const bool payload = afc & 1;
      const bool discontinuity = (afc & 2) && t[4] > 0 && (t[5] & 0x80);
      const int8_t prev = last_cc[pid];
      if (prev >= 0 && !discontinuity) {
        if (payload) {
          if (cc == prev) {
            // One duplicate packet is allowed.
            if (++repeats[pid] > 1) break;
          } else if (cc != ((prev + 1) & 0x0F)) {
            break;
          } else {
            repeats[pid] = 0;
          }
        } else if (cc != prev) {
          break;  // without payload the counter stays
        }
      }
      last_cc[pid] = cc;
    }
    run.packets += off / packet_size;
    pos += off;
    run.end = pos;
    if (off < whole) break;  // a packet that does not continue the stream
  }
  return run;
}

int av_ts_strength(const uint8_t *buf, int32_t avail, uint32_t packet_size, uint32_t sync_at) {
  if (avail < 0) return 0;
  const uint64_t n = static_cast<uint64_t>(avail);
  if (n < 3ull * packet_size) return 0;
  for (uint32_t i = 0; i < 3; ++i)
    if (buf[i * packet_size + sync_at] != 0x47) return 0;
  // Stronger as more of the following packets are in sync.
  int synced = 0;
  for (uint64_t i = 0; i < 8 && (i + 1) * packet_size <= n; ++i, ++synced)
    if (buf[i * packet_size + sync_at] != 0x47) break;
  return std::min(48, 16 + 4 * synced);
}

