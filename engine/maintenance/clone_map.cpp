// The map of a card image. See clone_map.h.
#include "maintenance/clone_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/cx_printf.h"
#include "foundation/status.h"

namespace {

// Only the five area states are accepted; any other character in an area line makes
// clone_map_parse refuse the whole map.
bool known_state(char c) {
  return c == kMapUntried || c == kMapUntrimmed || c == kMapUnscraped || c == kMapBad || c == kMapDone;
}

// Used only for the status line's phase, which may carry phases that the area lines may not.
bool known_phase(char c) {
  // ddrescue's own phases beside ours: '-' retrying, 'F' filling, 'G' generating.
  return known_state(c) || c == 'F' || c == 'G';
}

// A whole number in any base strtoll reads; false for anything else or a negative one.
bool parse_number(const std::string &word, int64_t *out) {
  if (word.empty()) return false;
  errno = 0;
  char *end = nullptr;
  // Base 0 lets strtoll take the prefix: "0x00100000" reads as 1048576 and "010" as 8. The end
  // check refuses trailing text such as "12k", and errno catches values beyond the range of long
  // long.
  long long v = std::strtoll(word.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

// Drops empty areas and joins runs of same-state areas that touch. It expects sorted input:
// {0,10,'+'} {10,5,'+'} {15,0,'?'} {15,5,'-'} becomes {0,15,'+'} {15,5,'-'}. Two areas of one
// state with a gap between them stay apart.
void merge(CloneMap *map) {
  std::vector<CloneArea> out;
  out.reserve(map->areas.size());
  for (const CloneArea &a : map->areas) {
    if (a.size <= 0) continue;
    if (!out.empty() && out.back().state == a.state && out.back().end() == a.pos) {
      out.back().size += a.size;
    } else {
      out.push_back(a);
    }
  }
  map->areas.swap(out);
}

}  // namespace

CloneMap clone_map_new(int64_t size) {
  CloneMap map;
  map.size = std::max<int64_t>(size, 0);
  if (map.size > 0) map.areas.push_back({0, map.size, kMapUntried});
  return map;
}

// Only the areas touched are rebuilt. On {0,100,'?'}, set(40,20,'+') replaces that one area with
// {0,40,'?'} {40,20,'+'} {60,40,'?'}. A range that is empty or lies outside [0, size) changes
// nothing.
void clone_map_set(CloneMap *map, int64_t pos, int64_t len, char state) {
  int64_t a = std::max<int64_t>(pos, 0);
  int64_t b = std::min(pos + len, map->size);
  if (b <= a) return;
  // The first area ending after a; everything from there to the area holding b is rebuilt.
  auto first = std::upper_bound(map->areas.begin(), map->areas.end(), a,
                                [](int64_t v, const CloneArea &x) { return v < x.end(); });
  auto last = first;
  std::vector<CloneArea> repl;
  // Keeps the part of the first touched area that lies before a.
  if (first != map->areas.end() && first->pos < a) repl.push_back({first->pos, a - first->pos, first->state});
  repl.push_back({a, b - a, state});
  // Every area starting before b is replaced; only the part of the last one beyond b is kept.
  while (last != map->areas.end() && last->pos < b) {
    if (last->end() > b) repl.push_back({b, last->end() - b, last->state});
    ++last;
  }
  // Neighbours on both sides take part in the merge.
  size_t lo = static_cast<size_t>(first - map->areas.begin());
  size_t hi = static_cast<size_t>(last - map->areas.begin());
  // The untouched neighbours are added to the merge and to the erased range, so a new area next to
  // one of its own state joins it.
  if (lo > 0) {
    --lo;
    repl.insert(repl.begin(), map->areas[lo]);
  }
  if (hi < map->areas.size()) {
    repl.push_back(map->areas[hi]);
    ++hi;
  }
  CloneMap part;
  part.areas = std::move(repl);
  merge(&part);
  map->areas.erase(map->areas.begin() + static_cast<std::ptrdiff_t>(lo),
                   map->areas.begin() + static_cast<std::ptrdiff_t>(hi));
  map->areas.insert(map->areas.begin() + static_cast<std::ptrdiff_t>(lo), part.areas.begin(), part.areas.end());
}

// upper_bound finds the first area ending after pos. The pos check then turns a negative pos, or
// one at or beyond the end, into '?'.
char clone_map_state_at(const CloneMap &map, int64_t pos) {
  auto it = std::upper_bound(map.areas.begin(), map.areas.end(), pos,
                             [](int64_t v, const CloneArea &x) { return v < x.end(); });
  return it != map.areas.end() && it->pos <= pos ? it->state : static_cast<char>(kMapUntried);
}

int64_t clone_map_bytes(const CloneMap &map, char state) {
  int64_t n = 0;
  for (const CloneArea &a : map.areas) {
    if (a.state == state) n += a.size;
  }
  return n;
}

std::vector<CloneArea> clone_map_select(const CloneMap &map, char state) {
  std::vector<CloneArea> out;
  for (const CloneArea &a : map.areas) {
    if (a.state == state) out.push_back(a);
  }
  return out;
}

// Runs of touching areas that are not copied are joined whatever their states. The joined area
// keeps the state of the first area of its run, so one entry may span '-' and '?' bytes.
std::vector<CloneArea> clone_map_unreadable(const CloneMap &map) {
  std::vector<CloneArea> out;
  for (const CloneArea &a : map.areas) {
    if (a.state == kMapDone) continue;
    if (!out.empty() && out.back().end() == a.pos) {
      out.back().size += a.size;
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// Every header line gets its own "# " prefix. Numbers are written as hexadecimal with at least
// eight digits, as ddrescue writes them.
std::string clone_map_text(const CloneMap &map, const std::string &header) {
  std::string text;
  std::istringstream lines(header);
  for (std::string line; std::getline(lines, line);) text += "# " + line + "\n";
  text += "# current_pos  current_status  current_pass\n";
  text += cx_format("0x%08" PRIX64 "     %c               %d\n", static_cast<uint64_t>(map.currentPos),
                    map.currentPhase, map.currentPass);
  text += "#      pos        size  status\n";
  for (const CloneArea &a : map.areas) {
    text += cx_format("0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", static_cast<uint64_t>(a.pos),
                      static_cast<uint64_t>(a.size), a.state);
  }
  return text;
}

// The first line that is neither blank nor a comment must be the status line; every later one is
// an area. A trailing CR is stripped so that maps with CRLF line ends read. The pass is clamped to
// 1..1000.
int clone_map_parse(const std::string &text, CloneMap *map, std::string *why) {
  CloneMap m;
  bool haveStatus = false;
  int64_t expected = 0;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!haveStatus) {
      int64_t pos = 0, pass = 1;
      if (w.size() < 2 || w.size() > 3 || !parse_number(w[0], &pos) || w[1].size() != 1 ||
          !known_phase(w[1][0]) || (w.size() == 3 && !parse_number(w[2], &pass))) {
        *why = cx_format("line %d: not a status line (position, phase, pass)", number);
        return -1;
      }
      m.currentPos = pos;
      m.currentPhase = w[1][0];
      m.currentPass = static_cast<int>(std::clamp<int64_t>(pass, 1, 1000));
      haveStatus = true;
      continue;
    }
    int64_t pos = 0, size = 0;
    if (w.size() != 3 || !parse_number(w[0], &pos) || !parse_number(w[1], &size) || w[2].size() != 1 ||
        !known_state(w[2][0])) {
      *why = cx_format("line %d: not an area (position, size, state)", number);
      return -1;
    }
    // Because expected is the end of the previous area, one check catches both overlap and
    // disorder. The size check keeps pos + size from overflowing.
    if (pos < expected || size > INT64_MAX - pos) {
      *why = cx_format("line %d: the area overlaps the one before it or is out of order", number);
      return -1;
    }
    // A gap becomes an untried area: if the last area ended at 0x1000 and the next starts at
    // 0x3000, {0x1000, 0x2000, '?'} is inserted.
    if (pos > expected) m.areas.push_back({expected, pos - expected, kMapUntried});
    m.areas.push_back({pos, size, w[2][0]});
    expected = pos + size;
  }
  if (!haveStatus) {
    *why = "no status line: not a map";
    return -1;
  }
  // The size is the end of the last area, so a map with only a status line has size 0 and no
  // areas.
  m.size = expected;
  merge(&m);
  *map = std::move(m);
  return 0;
}

int clone_map_load(const std::string &path, CloneMap *map, std::string *why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Returns without setting why, so callers can treat a missing map as a fresh start.
    if (errno == ENOENT) return kVKStatusNotFound;
    *why = cx_format("cannot read the map %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  std::ostringstream all;
  all << in.rdbuf();
  // A map is a few lines per bad area; anything huge is not one.
  if (all.str().size() > (256u << 20)) {
    *why = cx_format("%s is too large to be a map", path.c_str());
    return -1;
  }
  std::string reason;
  if (clone_map_parse(all.str(), map, &reason) != 0) {
    *why = cx_format("%s is not a map: %s", path.c_str(), reason.c_str());
    return -1;
  }
  return 0;
}

// The temporary file is created with O_NOFOLLOW, so a symbolic link at that name is refused. A
// write returning 0 is treated as ENOSPC. Each failure removes the temporary file and leaves the
// old map in place.
int clone_map_save(const std::string &path, const CloneMap &map, const std::string &header,
                   std::string *why, bool durable) {
  std::string text = clone_map_text(map, header);
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *why = cx_format("cannot write the map %s: %s", temp.c_str(), std::strerror(errno));
    return -1;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = cx_format("cannot write the map %s: %s", temp.c_str(), std::strerror(n < 0 ? errno : ENOSPC));
      ::close(fd);
      ::unlink(temp.c_str());
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // The temporary file is flushed before the rename, so that the renamed file already holds its
  // data. Errors from close are reported too, because a delayed write error can surface there.
  if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
    *why = cx_format("cannot write the map %s: %s", temp.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return -1;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *why = cx_format("cannot replace the map %s: %s", path.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}
