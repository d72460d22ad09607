// JPEGs in pieces: how many come back whole, and what the reassembly costs.
//
// Makes three card images in the bench cache (build/bench-cache, or the folder given as the
// first argument; a second argument names the one card to run):
//   fragments-128m.img  128 MiB: eight 3-megapixel photos (baseline, progressive, restart
//                       intervals) each cut in two at a sector boundary, in order and out of
//                       order, gaps of 4 KiB to 6 MiB holding random data, zeros or whole
//                       photos; eight whole photos among them; random data elsewhere
//   whole-256m.img      256 MiB: forty whole photos among random data, none in pieces
//   progressive-128m.img  128 MiB: ten progressive 3-megapixel photos in pieces (eight in
//                       two, two in three; some with restart intervals, in order and out of
//                       order, gaps of random data, zeros or whole photos), two progressive
//                       photos cut off with no continuation, eight whole photos
// and prints for each, side by side:
//   - a plain read of the image (the reference);
//   - the engine's block pass and parse, then the reassembly, in this process: their times,
//     the reassembly's share, and the cut photos joined byte-identical;
//   - lumenvault-cli scan IMAGE --recover (beside this program, when built): wall time and
//     the cut and whole photos recovered byte-identical;
//   - photorec in its default mode (when installed): the same counts.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "foundation/belog.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "media/media.h"
#include "modules/fm.h"
#include "scan/carve.h"
#include "scan/jpeg_reassembly.h"
#include "scan/jpeg_pieces.h"
#include "support/card_carver.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Card {
  std::string image;
  std::vector<lvtest::Placed> cut;    // photos in pieces
  std::vector<lvtest::Placed> whole;  // photos in one piece
};

std::string photo(uint32_t seed, bool progressive, int restart) {
  return lvtest::make_jpeg({2048, 1536, 90, progressive, restart, seed});
}

uint64_t sector_up(uint64_t v) { return (v + 511) / 512 * 512; }

// Puts a picture cut at `cut` in two pieces from `at` (in order, or the second piece first)
// with a gap between them that is random, zeros (fill 1) or the start of another photo
// (fill 2, made by `filler`); returns where the card goes on.
uint64_t put_in_two(lvtest::CardImage &img, Card &card, const std::string &file, uint64_t cut, uint64_t at,
                    bool in_order, uint64_t gap, int fill, const std::function<std::string()> &filler) {
  const uint64_t first_len = cut, second_len = file.size() - cut;
  const uint64_t gap_at = sector_up(at + (in_order ? first_len : second_len));
  const uint64_t b = sector_up(gap_at + gap);
  if (fill == 1) img.put(gap_at, std::string(gap, '\0'));
  if (fill == 2) {
    std::string w = filler();
    w.resize(std::min<size_t>(w.size(), gap));
    img.put(gap_at, w);
  }
  card.cut.push_back(img.split(file, {cut}, in_order ? std::vector<uint64_t>{at, b} : std::vector<uint64_t>{b, at}));
  return sector_up(b + (in_order ? second_len : first_len) + 300 * KiB);
}

Card fragments_card() {
  Card card;
  lvtest::CardImage img(128 * MiB, 17);
  img.random(0, 128 * MiB);
  struct Plan {
    bool progressive;
    int restart;
    bool in_order;
    uint64_t gap;
    int fill;  // 0 random, 1 zeros, 2 a whole photo
    double cut;
  };
  const Plan plans[] = {
      {false, 0, true, 4 * KiB, 1, 0.4},     {false, 0, true, 256 * KiB, 0, 0.6},
      {true, 0, true, 2 * MiB, 2, 0.5},      {false, 1, false, 6 * MiB, 0, 0.3},
      {false, 0, true, 6 * MiB, 1, 0.7},     {true, 0, false, 1 * MiB, 1, 0.45},
      {false, 2, true, 64 * KiB, 0, 0.55},   {false, 0, false, 3 * MiB, 2, 0.35},
  };
  uint64_t at = 1 * MiB;
  uint32_t seed = 100;
  for (const Plan &p : plans) {
    const std::string file = photo(++seed, p.progressive, p.restart);
    const uint64_t cut = lvtest::cut_at(file, p.cut);
    at = put_in_two(img, card, file, cut, at, p.in_order, p.gap, p.fill,
                    [&] { return photo(++seed + 1000, false, 0); });
    // A whole photo after each; every third one progressive, by the seed before it.
    const bool progressive = seed % 3 == 0;
    std::string w = photo(++seed + 2000, progressive, 0);
    img.put(at, w);
    card.whole.push_back({w, {{at, w.size()}}});
    at = sector_up(at + w.size() + 200 * KiB);
  }
  card.image = img.image();
  return card;
}

Card progressive_card() {
  Card card;
  lvtest::CardImage img(128 * MiB, 29);
  img.random(0, 128 * MiB);
  struct Plan {
    int restart;
    bool in_order;
    uint64_t gap;
    int fill;  // 0 random, 1 zeros, 2 a whole photo
    double cut, cut2;  // cut2 > 0: three pieces, the middle one after the last
  };
  const Plan plans[] = {
      {0, true, 4 * KiB, 1, 0.4, 0},     {0, true, 256 * KiB, 0, 0.6, 0},  {1, true, 2 * MiB, 2, 0.5, 0},
      {0, false, 1 * MiB, 1, 0.45, 0},   {2, true, 64 * KiB, 0, 0.55, 0},  {0, false, 3 * MiB, 2, 0.35, 0},
      {0, true, 512 * KiB, 0, 0.25, 0},  {1, false, 6 * MiB, 0, 0.7, 0},   {0, true, 128 * KiB, 0, 0.3, 0.65},
      {1, true, 1 * MiB, 1, 0.2, 0.75},
  };
  uint64_t at = 1 * MiB;
  uint32_t seed = 500;
  for (const Plan &p : plans) {
    const std::string file = photo(++seed, true, p.restart);
    const uint64_t cut = lvtest::cut_at(file, p.cut);
    if (p.cut2 > 0) {
      // First piece, gap, last piece, gap, middle piece.
      const uint64_t cut2 = lvtest::cut_at(file, p.cut2);
      const uint64_t a = at, c = sector_up(a + cut + p.gap), b = sector_up(c + (file.size() - cut2) + p.gap);
      if (p.fill == 1) img.put(sector_up(a + cut), std::string(p.gap, '\0'));
      card.cut.push_back(img.split(file, {cut, cut2}, {a, b, c}));
      at = sector_up(b + (cut2 - cut) + 300 * KiB);
    } else {
      at = put_in_two(img, card, file, cut, at, p.in_order, p.gap, p.fill,
                      [&] { return photo(++seed + 1000, true, 0); });
    }
    // A whole photo after most, and two photos cut off for good.
    std::string w = photo(++seed + 2000, true, 0);
    if (seed % 5 == 0) w.resize(lvtest::cut_at(w, 0.5));
    img.put(at, w);
    if (seed % 5 != 0) card.whole.push_back({w, {{at, w.size()}}});
    at = sector_up(at + w.size() + 200 * KiB);
  }
  card.image = img.image();
  return card;
}

Card whole_card() {
  Card card;
  lvtest::CardImage img(256 * MiB, 23);
  img.random(0, 256 * MiB);
  uint64_t at = 512 * KiB;
  for (uint32_t i = 0; i < 40; ++i) {
    std::string w = photo(3000 + i, i % 4 == 1, i % 4 == 2 ? 1 : 0);
    if (at + w.size() > 256 * MiB) break;
    img.put(at, w);
    card.whole.push_back({w, {{at, w.size()}}});
    at = sector_up(at + w.size() + 3 * MiB);
  }
  card.image = img.image();
  return card;
}

double plain_read(const std::string &path) {
  auto t = Clock::now();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(4 * MiB);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
  return seconds_since(t);
}

// The originals found byte-identical among the files below dir: (cut, whole).
std::pair<int, int> count_recovered(const std::string &dir, const Card &card) {
  std::set<std::string> found;
  std::error_code ec;
  std::set<uint64_t> sizes;
  for (const auto &p : card.cut) sizes.insert(p.bytes.size());
  for (const auto &p : card.whole) sizes.insert(p.bytes.size());
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file() || sizes.count(it->file_size()) == 0) continue;
    std::ifstream in(it->path(), std::ios::binary);
    found.insert(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  int cut = 0, whole = 0;
  for (const auto &p : card.cut) cut += found.count(p.bytes) ? 1 : 0;
  for (const auto &p : card.whole) whole += found.count(p.bytes) ? 1 : 0;
  return {cut, whole};
}

double run_timed(const std::string &command) {
  auto t = Clock::now();
  int rc = std::system(command.c_str());
  if (rc != 0) std::printf("  (exit status %d: %s)\n", WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, command.c_str());
  return seconds_since(t);
}

void bench_card(const char *title, const Card &card, const fs::path &cache, const fs::path &cli) {
  const fs::path path = cache / (std::string(title) + ".img");
  if (!fs::exists(path) || fs::file_size(path) != card.image.size()) {
    std::ofstream(path, std::ios::binary).write(card.image.data(), static_cast<std::streamsize>(card.image.size()));
  }
  std::printf("%s: %zu MiB, %zu photos in pieces, %zu whole\n", title, card.image.size() / MiB, card.cut.size(),
              card.whole.size());
  plain_read(path.string());  // into the page cache
  const double read = plain_read(path.string());
  std::printf("  %-34s %8.2f s\n", "plain read (reference)", read);

  // In this process: the carving and the reassembly apart.
  lvtest::CardCarver carver("lv-bench-jra");
  carver.open(card.image);
  auto t = Clock::now();
  carver.carve();
  const double carve = seconds_since(t);
  JpegJoinStats stats;
  t = Clock::now();
  jpeg_join_reassemble(carver.context(), carver.medium(), &stats);
  const double jra = seconds_since(t);
  int joined = 0;
  for (const JpegJoinRecord &j : jpeg_join_load_joins(carver.context())) {
    std::string bytes;
    for (const JpegJoinExtent &e : j.extents) bytes += card.image.substr(e.start, e.length);
    for (const auto &p : card.cut) joined += p.extents[0].start == j.start && p.bytes == bytes ? 1 : 0;
  }
  std::printf("  %-34s %8.2f s\n", "block pass and parse", carve);
  std::printf("  %-34s %8.2f s  (%.1f%% of the carving; %lld examined, %lld joins looked at, %lld joins tried, "
              "%lld full decodes)\n",
              "reassembly", jra, carve > 0 ? 100.0 * jra / carve : 0.0, static_cast<long long>(stats.candidates),
              static_cast<long long>(stats.quick), static_cast<long long>(stats.trials),
              static_cast<long long>(stats.decodes));
  if (stats.candidates > 0)
    std::printf("  %-34s %8.1f looks, %.1f joins tried, %.1f full decodes\n", "per picture examined",
                static_cast<double>(stats.quick) / static_cast<double>(stats.candidates),
                static_cast<double>(stats.trials) / static_cast<double>(stats.candidates),
                static_cast<double>(stats.decodes) / static_cast<double>(stats.candidates));
  std::printf("  %-34s %5d of %zu\n", "photos in pieces joined whole", joined, card.cut.size());
  carver.close();

  if (fs::exists(cli)) {
    const fs::path out = cache / (std::string(title) + "-lv");
    fs::remove_all(out);
    const double wall = run_timed("'" + cli.string() + "' scan '" + path.string() + "' --recover '" + out.string() +
                                  "' > /dev/null");
    auto [c, w] = count_recovered(out.string(), card);
    std::printf("  %-34s %8.2f s  (%.1fx the plain read)  in pieces %d of %zu, whole %d of %zu\n",
                "lumenvault-cli scan --recover", wall, read > 0 ? wall / read : 0.0, c, card.cut.size(), w,
                card.whole.size());
    fs::remove_all(out);
  } else {
    std::printf("  lumenvault-cli not built beside this program: skipped\n");
  }
  if (std::system("command -v photorec > /dev/null 2>&1") == 0) {
    const fs::path out = cache / (std::string(title) + "-pr");
    fs::remove_all(out);
    fs::create_directories(out);
    const double wall = run_timed("cd '" + out.string() + "' && photorec /log /d '" + (out / "recup").string() +
                                  "' /cmd '" + path.string() + "' partition_none,wholespace,search > /dev/null 2>&1");
    auto [c, w] = count_recovered(out.string(), card);
    std::printf("  %-34s %8.2f s  (%.1fx the plain read)  in pieces %d of %zu, whole %d of %zu\n",
                "photorec (default mode)", wall, read > 0 ? wall / read : 0.0, c, card.cut.size(), w,
                card.whole.size());
    fs::remove_all(out);
  } else {
    std::printf("  photorec not installed: skipped\n");
  }
}

}  // namespace

int main(int argc, char **argv) {
  belog_set_console(false);
  lstr_none();
  fm_register_all();
  found_fs_init();  // the catalog and found-file-system steps of a scan's post-processing
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const fs::path cache = argc > 1 ? fs::path(argv[1]) : self.parent_path() / "bench-cache";
  fs::create_directories(cache);
  const fs::path cli = self / "lumenvault-cli";
  // A second argument names the one card to run.
  const std::string only = argc > 2 ? argv[2] : "";
  const std::pair<const char *, Card (*)()> cards[] = {
      {"fragments-128m", fragments_card}, {"whole-256m", whole_card}, {"progressive-128m", progressive_card}};
  for (const auto &[name, make] : cards) {
    if (!only.empty() && only != name) continue;
    auto t = Clock::now();
    Card card = make();
    std::printf("card made in %.1f s\n", seconds_since(t));
    bench_card(name, card, cache, cli);
  }
  return 0;
}
