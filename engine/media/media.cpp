// Media descriptors and the media list: creation, lookup by path, by a scored device match
// and by id, presence, parents and children, characterization (kind, size, block size,
// partition map, sampled checksums) and the texts shown for media. I/O through the block
// reader or the file object is in media_io.cpp, the saved form of a descriptor in
// media_archive.cpp.
//
// Locking: the media lock guards the list, the id counter, presence, source flags, names,
// parent/child links and the characterization results (partition table, checksums, sizes)
// that matching reads from other threads. Characterization does its reads without the lock
// and stores its results under it. Notifications are posted after the lock is released, so
// an observer may call back into this module.
#include "media/media.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/cx_printf.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/fileobj.h"
#include "foundation/status.h"
#include "media/fsprobe.h"
#include "media/media_internal.h"
#include "media/pm.h"
#include "media/reader.h"

namespace {

constexpr int64_t kSampleBytes = 4096;

void free_medium(Medium *m);

// The media list of one engine, a record of its state (foundation/engine_state.h). The
// descriptors left in it end with it.
struct MediaState {
  std::mutex lock;
  Medium *head = nullptr;
  int32_t nextId = 1;
  MediaPostFn post = nullptr;
  void *postCtx = nullptr;

  MediaState() = default;
  MediaState(const MediaState &) = delete;
  MediaState &operator=(const MediaState &) = delete;
  ~MediaState() {
    while (head != nullptr) {
      Medium *next = head->next;
      free_medium(head);
      head = next;
    }
  }
};

MediaState &state() { return engine_state_record<MediaState>(kStateMedia); }

// Notifications gathered under the lock and posted after it is released.
class Posts {
 public:
  void add(const char *name, Medium *m) { items_.push_back({name, m}); }
  void flush() {
    MediaPostFn post;
    void *ctx;
    {
      std::lock_guard<std::mutex> g(state().lock);
      post = state().post;
      ctx = state().postCtx;
    }
    if (post) {
      for (auto &[name, m] : items_) post(name, m, ctx);
    }
    items_.clear();
  }
  ~Posts() { flush(); }

 private:
  std::vector<std::pair<const char *, Medium *>> items_;
};

bool is_drive(const Medium *m) {
  return m->type != MEDIA_FILE && m->type != MEDIA_VOLUME && m->type != MEDIA_PARTITION;
}

// Partitions found in a map share their parent's path; a lookup by path or device means
// the whole path, never one of those ranges.
bool is_range_of_path(const Medium *m) { return (m->create_flags & MEDIA_CREATE_VOLUME) != 0; }

bool is_regular_file(const std::string &path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The conversions of a printf template ("%d", "%.1f" ...), so that a translation is used only
// when it reads exactly the arguments the English text reads.
std::string conversions(const char *format) {
  std::string out;
  for (const char *p = format; *p; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
    const char *q = p + 1;
    while (*q && !std::strchr("diouxXeEfFgGaAcspn", *q)) {
      if (*q == '*') return "?";
      q++;
    }
    if (!*q) return "?";
    out.append(p, static_cast<size_t>(q - p + 1));
    out += ' ';
    p = q;
  }
  return out;
}

const char *translated(const char *format) {
  const char *t = lstr(format);
  if (t == format || !t) return format;
  return conversions(t) == conversions(format) ? t : format;
}

std::string partition_name(int number) {
  // The template is checked to read exactly one int (translated()).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  return cx_format(translated("Partition %d"), number);
#pragma GCC diagnostic pop
}

// ---- Device paths ----

bool all_digits(const std::string &s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A partition number from the digits at s[from..]; names with absurdly long numbers are
// not device names.
int small_number(const std::string &s, size_t from) {
  if (s.size() - from > 6) return kVKNoIndex;
  return static_cast<int>(std::strtol(s.c_str() + from, nullptr, 10));
}

size_t digits_end(const std::string &s, size_t from) {
  while (from < s.size() && s[from] >= '0' && s[from] <= '9') from++;
  return from;
}

// Device families: letter-named disks with a bare partition number, numbered disks with a
// "p" before the partition number, and the diskNsM form.
struct DevName {
  std::string disk;     // whole-disk path
  int part = 0;
  std::string pattern;  // disk identifier replaced by '#'
};

bool parse_device(const std::string &path, DevName *out) {
  static const char *const kLetterFamilies[] = {"/dev/sd", "/dev/vd", "/dev/xvd", "/dev/hd"};
  for (const char *prefix : kLetterFamilies) {
    size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0) continue;
    size_t i = n;
    while (i < path.size() && path[i] >= 'a' && path[i] <= 'z') i++;
    if (i == n) return false;
    if (i < path.size() && !all_digits(path, i, path.size())) return false;
    int part = i < path.size() ? small_number(path, i) : 0;
    if (part < 0) return false;
    out->disk = path.substr(0, i);
    out->part = part;
    out->pattern = std::string(prefix) + "#" + path.substr(i);
    return true;
  }
  static const char *const kNumberFamilies[] = {"/dev/mmcblk", "/dev/loop", "/dev/nvme"};
  for (const char *prefix : kNumberFamilies) {
    size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0) continue;
    size_t i = digits_end(path, n);
    if (i == n) return false;
    std::string keep;  // what must be equal besides the partition suffix
    if (std::strcmp(prefix, "/dev/nvme") == 0) {
      if (i >= path.size() || path[i] != 'n') return false;
      size_t j = digits_end(path, i + 1);
      if (j == i + 1) return false;
      keep = path.substr(i, j - i);
      i = j;
    }
    int part = 0;
    if (i < path.size()) {
      if (path[i] != 'p' || !all_digits(path, i + 1, path.size())) return false;
      part = small_number(path, i + 1);
      if (part < 0) return false;
    }
    out->disk = path.substr(0, i);
    out->part = part;
    out->pattern = std::string(prefix) + "#" + keep + path.substr(i);
    return true;
  }
  for (const char *prefix : {"/dev/rdisk", "/dev/disk"}) {
    size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0) continue;
    size_t i = digits_end(path, n);
    if (i == n) return false;
    int part = 0;
    if (i < path.size()) {
      if (path[i] != 's' || !all_digits(path, i + 1, path.size()) || path.size() - i - 1 > 2) return false;
      part = small_number(path, i + 1);
    }
    out->disk = "/dev/disk" + path.substr(n, i - n);
    out->part = part;
    // Only raw-disk paths may differ in the disk number; block-disk paths must be equal.
    out->pattern = std::strcmp(prefix, "/dev/rdisk") == 0 ? "/dev/rdisk#" + path.substr(i) : path;
    return true;
  }
  return false;
}

// The partition number of a block device from sysfs; -1 when sysfs does not say.
int sysfs_partition(const struct stat &st) {
  std::string p = cx_format("/sys/dev/block/%u:%u/partition", major(st.st_rdev), minor(st.st_rdev));
  std::ifstream in(p);
  int n = -1;
  if (in && (in >> n) && n >= 0) return n;
  struct stat dummy {};
  std::string dir = cx_format("/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  return ::stat(dir.c_str(), &dummy) == 0 ? 0 : kVKStatusFailed;
}

// ---- The list (callers hold the lock) ----

void unlink_locked(Medium *m) {
  for (Medium **p = &state().head; *p; p = &(*p)->next) {
    if (*p == m) {
      *p = m->next;
      m->next = nullptr;
      return;
    }
  }
}

int add_child_locked(Medium *parent, Medium *child) {
  if (parent->id == child->id) return kVKStatusNoFileSystem;
  for (int i = 0; i < parent->num_children; i++) {
    if (parent->children[i] == child->id) return 0;
  }
  if (parent->num_children >= MEDIA_MAX_CHILDREN) {
    trace_report("Can't add media id %d (%s) to media id %d (%s): too many children", child->id,
                 child->path.c_str(), parent->id, parent->path.c_str());
    return kVKStatusFailed;
  }
  parent->children[parent->num_children++] = child->id;
  child->parent_id = parent->id;
  return 0;
}

// A new present medium joins its parent drive, or adopts its volumes, by device name.
void link_by_device_path_locked(Medium *m) {
  DevName mine;
  if (!parse_device(m->path, &mine)) return;
  if (m->type == MEDIA_VOLUME && m->parent_id == 0 && mine.part > 0) {
    for (Medium *d = state().head; d; d = d->next) {
      DevName other;
      if (d != m && is_drive(d) && !is_range_of_path(d) && parse_device(d->path, &other) &&
          other.part == 0 && other.disk == mine.disk) {
        add_child_locked(d, m);
        return;
      }
    }
  } else if (m->type == MEDIA_DISK && mine.part == 0) {
    for (Medium *d = state().head; d; d = d->next) {
      DevName other;
      if (d != m && d->type == MEDIA_VOLUME && d->parent_id == 0 && parse_device(d->path, &other) &&
          other.part > 0 && other.disk == mine.disk) {
        add_child_locked(m, d);
      }
    }
  }
}

void free_medium(Medium *m) {
  media_detach_reader(m);
  if (m->file) file_free_owner(&m->file, m);
  delete m;
}

}  // namespace

// The file object behind a path, closed until media_open; free-locked to the descriptor.
int media_set_path(Medium *m, const char *path) {
  auto *f = new (std::nothrow) FileObj;
  if (!f) return kVKStatusFailed;
  f->path = path;
  f->savedKind = FILE_KIND_BLOCK;
  f->mode = "rb";
  f->openFlags = mode_bits("rb");
  if ((m->source_flags & MEDIA_SOURCE_DISK_IMAGE) || (m->create_flags & MEDIA_CREATE_VIRTUAL)) {
    // A disk image reads as the device it holds: sized by its handler, in 512-byte blocks.
    // The handler itself is attached when the file is opened, so that the object takes the
    // registration current then.
    if (vfile_lookup(path, nullptr, nullptr)) m->create_flags |= MEDIA_CREATE_VIRTUAL;
  }
  m->file = f;
  m->path = path;
  file_free_lock(f, m);
  return 0;
}

namespace {

struct CreateExtras {
  const char *bus = nullptr;
  int32_t removable = 0;
  // Runs on the new descriptor before it is listed and announced.
  std::function<void(Medium *)> prepare;
};

Medium *create_medium(const char *path, const char *name, uint32_t source, uint32_t createFlags,
                  const CreateExtras &extras) {
  auto *m = new (std::nothrow) Medium;
  if (!m) return nullptr;
  {
    std::lock_guard<std::mutex> g(state().lock);
    m->id = state().nextId++;
  }
  m->create_flags = createFlags;
  m->source_flags = source;
  m->present = (source & MEDIA_SOURCE_PRESENT) != 0;
  if (extras.bus) m->bus = extras.bus;
  m->removable = extras.removable;
  if (path && *path) {
    if (media_set_path(m, path) != 0) {
      free_medium(m);
      return nullptr;
    }
    if (!(m->create_flags & MEDIA_CREATE_VOLUME)) media_init_characteristics(m, 0);
  }
  if (name) m->name = name;
  if (!m->present && (source & MEDIA_SOURCE_PATH)) m->present = is_regular_file(m->path);
  if (m->create_flags & MEDIA_CREATE_TEMPORARY) return m;
  if (extras.prepare) extras.prepare(m);
  Posts posts;
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (m->present) link_by_device_path_locked(m);
    m->next = state().head;
    state().head = m;
  }
  posts.add("NewMedia", m);
  return m;
}

// A medium that turns present after being created absent (an image file that appeared) is
// characterized then; one asked to be characterized again is too.
void after_found(Medium *m, bool becamePresent, uint32_t options) {
  if (m->create_flags & (MEDIA_CREATE_TEMPORARY | MEDIA_CREATE_VOLUME)) return;
  bool again = (options & MEDIA_OPT_RECHARACTERIZE) != 0;
  if (again || (becamePresent && !m->characterized)) {
    {
      std::lock_guard<std::mutex> g(state().lock);
      m->characterized = false;
      // Characterized anew, the medium is whatever its path leads to now; whether that is the
      // card a stored scan read is for re-attachment to judge, by the new checksums.
      m->identity_known = false;
    }
    media_init_characteristics(m, options & MEDIA_OPT_RECHARACTERIZE);
  }
}

// Samples the checksums into out without touching the descriptor's own; the number taken,
// 0 on any failure. The medium is open.
int sample_checksums(Medium *m, int count, uint32_t *out) {
  std::memset(out, 0, sizeof(uint32_t) * MEDIA_NUM_CSUM);
  int64_t size = media_size(m);
  if (size <= 0 || count <= 0) return 0;
  count = std::min(count, MEDIA_NUM_CSUM);
  std::vector<unsigned char> buf(kSampleBytes);
  int64_t step = 0;
  int64_t want = kSampleBytes;
  if (size <= kSampleBytes) {
    // A medium smaller than one sample gives one checksum of what it holds.
    count = 1;
    want = size;
  } else if (count > 1) {
    step = (size - kSampleBytes - 1) / (count - 1) / 512 * 512;
  }
  int taken = 0;
  for (int i = 0; i < count; i++) {
    std::fill(buf.begin(), buf.end(), 0);
    if (media_seek(m, i * step) != 0 || media_read(m, buf.data(), want) != want) return 0;
    const ByteCursor sample(buf.data(), buf.size());
    uint32_t sum = 0;
    uint32_t word = 0;
    for (uint64_t w = 0; sample.le32(w, &word); w += 4) sum += word;
    out[i] = sum;
    taken++;
  }
  return taken;
}

// Puts the read position back after work that moved it.
void restore_position(Medium *m, int64_t pos, int64_t dataPos) {
  int64_t size = media_size(m);
  if (pos >= 0 && pos < size && (m->rd || file_is_open(m->file))) media_seek(m, pos);
  m->byte_pos = pos;
  m->data_pos = dataPos;
}

}  // namespace

// ---- Notifications ----

void media_set_poster(MediaPostFn post, void *ctx) {
  std::lock_guard<std::mutex> g(state().lock);
  state().post = post;
  state().postCtx = ctx;
}

// ---- Device paths ----

bool media_split_device_path(const std::string &path, std::string *disk, int *part) {
  DevName d;
  if (!parse_device(path, &d)) return false;
  if (disk) *disk = d.disk;
  if (part) *part = d.part;
  return true;
}

std::string media_device_pattern(const std::string &path) {
  DevName d;
  return parse_device(path, &d) ? d.pattern : path;
}

// ---- Creation and lookup ----

Medium *media_create(const char *path, const char *name, uint32_t source, uint32_t create_flags) {
  return create_medium(path, name, source, create_flags, CreateExtras());
}

Medium *media_add_path(const char *path, const char *name, uint32_t source, uint32_t options) {
  if (!path) return nullptr;
  Medium *found = nullptr;
  bool becamePresent = false;
  {
    Posts posts;
    std::lock_guard<std::mutex> g(state().lock);
    for (Medium *d = state().head; d; d = d->next) {
      if ((options & MEDIA_OPT_DRIVES_ONLY) && !is_drive(d)) continue;
      if (is_range_of_path(d)) continue;
      if (d->path == path) {
        found = d;
        break;
      }
    }
    if (found) {
      found->source_flags |= source;
      if (!found->present) {
        if ((source & MEDIA_SOURCE_PRESENT) || ((source & MEDIA_SOURCE_PATH) && is_regular_file(found->path))) {
          found->present = true;
          becamePresent = true;
          posts.add("MediaChanged", found);
        }
      }
    }
    // posts flush here, after the lock guard below is gone (declared after posts)
  }
  if (!found) return media_create(path, name, source, options);
  after_found(found, becamePresent, options);
  return found;
}

Medium *media_add_device(const char *path, const char *name, int64_t size, const char *bus,
                     int32_t removable, uint32_t source, uint32_t options) {
  Medium *found = nullptr;
  bool becamePresent = false;
  {
    Posts posts;
    std::lock_guard<std::mutex> g(state().lock);
    std::vector<std::pair<int, Medium *>> candidates;
    bool havePath = path && *path;
    bool haveName = name && *name;
    bool haveBus = bus && *bus;
    std::string pattern = havePath ? media_device_pattern(path) : std::string();
    for (Medium *d = state().head; d && !found; d = d->next) {
      if ((options & MEDIA_OPT_DRIVES_ONLY) && !is_drive(d)) continue;
      if (is_range_of_path(d)) continue;
      int score = 0;
      if (havePath && !d->path.empty()) {
        if (d->path == path) {
          if (d->present) {
            found = d;
            break;
          }
          score += 1;
        } else if (d->present || media_device_pattern(d->path) != pattern) {
          continue;
        }
      }
      if (size > 0 && d->orig_stop_pos != 0 && size != d->orig_stop_pos) continue;
      if (haveName && !d->name.empty()) {
        if (d->name == name) {
          score += std::strncmp(name, "Apple Read", 10) == 0 ? 1 : 4;
        } else {
          score -= 4;
        }
      }
      if (haveBus && !d->bus.empty()) score += d->bus == bus ? 1 : -1;
      candidates.emplace_back(score, d);
    }
    if (!found && !candidates.empty()) {
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto &a, const auto &b) { return a.first > b.first; });
      if (candidates.front().first > 0) found = candidates.front().second;
    }
    if (found) {
      found->source_flags |= source;
      if (!found->present) {
        if (source & MEDIA_SOURCE_PRESENT) {
          found->present = true;
          becamePresent = true;
          posts.add("MediaChanged", found);
        } else if (source & MEDIA_SOURCE_PATH) {
          if (is_regular_file(found->path)) {
            found->present = true;
            becamePresent = true;
          }
          posts.add("MediaChanged", found);
        }
      }
      if (haveBus) found->bus = bus;
      found->removable = removable;
    }
  }
  if (!found) {
    CreateExtras extras;
    extras.bus = bus;
    extras.removable = removable;
    return create_medium(path, name, source, options, extras);
  }
  after_found(found, becamePresent, options);
  return found;
}

Medium *media_by_id(int32_t id, int options) {
  std::lock_guard<std::mutex> g(state().lock);
  for (Medium *d = state().head; d; d = d->next) {
    if (d->id != id) continue;
    if (options == 1 && !d->present) return nullptr;
    if (options == 2 && d->present) return nullptr;
    return d;
  }
  return nullptr;
}

void media_remove(Medium *m) {
  if (!m) return;
  if (!(m->create_flags & MEDIA_CREATE_TEMPORARY)) {
    std::lock_guard<std::mutex> g(state().lock);
    unlink_locked(m);
  }
  free_medium(m);
}

void media_device_removed(const char *path) {
  if (!path) return;
  Posts posts;
  std::lock_guard<std::mutex> g(state().lock);
  for (Medium *d = state().head; d; d = d->next) {
    DevName dev;
    bool onDevice = d->path == path || (parse_device(d->path, &dev) && dev.part > 0 && dev.disk == path);
    if (!onDevice) continue;
    d->source_flags &= ~(MEDIA_SOURCE_DEVICE | MEDIA_SOURCE_PARTITION | 0x08u);
    d->present = false;
    posts.add("MediaChanged", d);
  }
}

int media_add_child(Medium *parent, Medium *child) {
  if (!parent || !child) return kVKStatusFailed;
  std::lock_guard<std::mutex> g(state().lock);
  return add_child_locked(parent, child);
}

std::vector<Medium *> media_add_partitions(Medium *m) {
  std::vector<Medium *> out;
  if (!m) return out;
  PartitionTable table;
  std::string bus;
  {
    std::lock_guard<std::mutex> g(state().lock);
    table = m->partition_table;
    bus = m->bus;
  }
  int count = std::clamp(table.count, 0, PM_MAX_ENTRIES);
  for (int k = 0; k < count; k++) {
    const PmEntry e = table.entries[k];
    std::string name = partition_name(e.number);
    int64_t stop = e.start + e.size;
    Medium *child = nullptr;
    {
      Posts posts;
      std::lock_guard<std::mutex> g(state().lock);
      for (Medium *d = state().head; d; d = d->next) {
        if (d != m && d->path == m->path && d->type == MEDIA_PARTITION && d->slice == e.number) {
          child = d;
          break;
        }
      }
      if (child) {
        // The card may have been repartitioned or reformatted since: take the range from
        // the map as it is now and identify the volume again.
        if (child->start_pos != e.start || child->stop_pos != stop) {
          child->start_pos = child->orig_start_pos = e.start;
          child->stop_pos = child->orig_stop_pos = stop;
          child->byte_pos = child->data_pos = 0;
        }
        child->characterized = false;
        if (!(child->create_flags & MEDIA_CREATE_KEEP_NAME)) child->name = name;
        child->fs_family = child->fs_subtype = 0;
        child->present = true;
        child->source_flags |= MEDIA_SOURCE_PARTITION;
        child->removable = m->removable;
        posts.add("MediaChanged", child);
      }
    }
    if (child) {
      media_init_characteristics(child, 0);
      media_probe_fs(child);
    } else {
      CreateExtras extras;
      extras.bus = bus.empty() ? nullptr : bus.c_str();
      extras.removable = m->removable;
      extras.prepare = [&e, stop](Medium *d) {
        d->start_pos = d->orig_start_pos = e.start;
        d->stop_pos = d->orig_stop_pos = stop;
        d->slice = e.number;
        media_init_characteristics(d, 0);
        media_probe_fs(d);
      };
      // The partitions of a disk image are read through the image's handler, as its parent.
      uint32_t flags = MEDIA_CREATE_VOLUME | (m->create_flags & MEDIA_CREATE_VIRTUAL);
      child = create_medium(m->path.c_str(), name.c_str(), MEDIA_SOURCE_PARTITION, flags, extras);
      if (!child) continue;
    }
    media_add_child(m, child);
    out.push_back(child);
  }
  // Partitions that are no longer in the map are no longer there.
  Posts posts;
  std::lock_guard<std::mutex> g(state().lock);
  for (Medium *d = state().head; d; d = d->next) {
    if (d == m || d->path != m->path || d->type != MEDIA_PARTITION || d->parent_id != m->id) continue;
    if (d->slice >= 1 && d->slice <= count) continue;
    if (d->present) {
      d->present = false;
      d->source_flags &= ~MEDIA_SOURCE_PARTITION;
      posts.add("MediaChanged", d);
    }
  }
  return out;
}

std::vector<Medium *> media_list_copy() {
  std::vector<Medium *> out;
  std::lock_guard<std::mutex> g(state().lock);
  for (Medium *d = state().head; d; d = d->next) out.push_back(d);
  return out;
}

void media_summarize(const Medium *m, media_summary *out) {
  std::memset(out, 0, sizeof *out);
  if (!m) return;
  const std::string &shown = m->name.empty() ? m->path : m->name;
  copy_bounded(out->name, sizeof out->name, shown.c_str(), SIZE_MAX);
  copy_bounded(out->path, sizeof out->path, m->path.c_str(), SIZE_MAX);
  copy_bounded(out->bus, sizeof out->bus, m->bus.c_str(), SIZE_MAX);
  out->start_pos = m->start_pos;
  out->size = m->stop_pos != 0 ? m->stop_pos - m->start_pos : 0;
  out->id = m->id;
  out->parent_id = m->parent_id;
  out->num_children = m->num_children;
  out->flags = (m->present ? 0u : 1u) | ((m->create_flags & MEDIA_CREATE_KEEP_NAME) ? 8u : 0u);
  std::memcpy(out->children, m->children, sizeof out->children);
  if (m->type == MEDIA_FILE) copy_bounded(out->full_path, sizeof out->full_path, m->path.c_str(), SIZE_MAX);
  std::memcpy(out->csum, m->csum, sizeof out->csum);
  out->characterized = m->characterized ? 1 : 0;
}

std::vector<media_summary> media_summaries() {
  std::vector<media_summary> out;
  std::lock_guard<std::mutex> g(state().lock);
  for (Medium *d = state().head; d; d = d->next) {
    out.emplace_back();
    media_summarize(d, &out.back());
  }
  return out;
}

std::string media_describe(const Medium *m) {
  if (!m) return "(null)";
  return cx_format("id=%d, path=%s, name=%s", m->id, m->path.empty() ? "(null)" : m->path.c_str(),
                   m->name.empty() ? "(null)" : m->name.c_str());
}


// ---- Texts ----

std::string media_size_text(int64_t bytes, bool with_unit) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  constexpr double kKiB = 1024.0;
  if (bytes <= 1024) {
    int n = static_cast<int>(std::max<int64_t>(bytes, INT_MIN));
    return with_unit ? cx_format(translated("%d bytes"), n) : cx_format("%d", n);
  }
  double b = static_cast<double>(bytes);
  if (bytes <= (int64_t{1} << 20)) return cx_format(translated("%.1f KB"), b / kKiB);
  if (bytes <= (int64_t{1} << 30)) return cx_format(translated("%.1f MB"), b / (kKiB * kKiB));
  if (bytes <= (int64_t{1} << 40)) return cx_format(translated("%.1f GB"), b / (kKiB * kKiB * kKiB));
  return cx_format(translated("%.1f TB"), b / (kKiB * kKiB * kKiB * kKiB));
#pragma GCC diagnostic pop
}

int64_t media_parse_size(const char *text) {
  if (!text) return kVKStatusFailed;
  double value = 0;
  int used = 0;
  if (std::sscanf(text, "%lf%n", &value, &used) != 1) return kVKStatusFailed;
  switch (text[used]) {
    case 'k': case 'K': value *= 1024.0; break;
    case 'm': case 'M': value *= 1024.0 * 1024.0; break;
    case 'g': case 'G': value *= 1024.0 * 1024.0 * 1024.0; break;
    case 't': case 'T': value *= 1024.0 * 1024.0 * 1024.0 * 1024.0; break;
    default: break;
  }
  // 2^63 is the first double beyond int64.
  if (!std::isfinite(value) || value < 0 || value >= 9223372036854775808.0) return kVKStatusFailed;
  return static_cast<int64_t>(value);
}

const char *media_kind_word(int32_t type) {
  if (type == MEDIA_FILE) return "file";
  if (type == MEDIA_VOLUME || type == MEDIA_PARTITION) return "volume";
  return "drive";
}

const char *media_pm_name(int32_t pm_type) {
  switch (pm_type) {
    case PM_APPLE: return "Apple partition map";
    case PM_GUID: return "GUID partition map";
    case PM_MBR: return "DOS/MBR partition map";
    case PM_VOLUME_ONLY: return "Drive with volume and no partition map";
    default: return "Unknown partition map";
  }
}

std::string media_pm_short_name(int32_t pm_type, int32_t fs_code) {
  switch (pm_type) {
    case PM_APPLE: return "APM";
    case PM_GUID: return "GPT";
    case PM_MBR: return "MBR";
    case PM_VOLUME_ONLY: return media_fs_name(fs_code);
    case 11: return "Striped RAID";
    case 12: return "Mirror RAID";
    case 13: return "Concat RAID";
    default: return "Unknown";
  }
}

const char *media_fs_name(int32_t fs_code) {
  switch (fs_code) {
    case 0x30: case 0x31: return "HFS";
    case 0x32: return "HFS+";
    case 0x40: return "FAT";
    case 0x41: return "FAT12";
    case 0x42: return "FAT16";
    case 0x43: return "FAT32";
    case 0x44: return "ExFAT";
    case 0x51: return "NTFS";
    default: return "Unknown";
  }
}

std::string media_bus_name(int bus_code) {
  static const char *const kNames[] = {lstr_text("Unknown"), "USB", "FireWire", "SATA", "ATA", "SCSI",
                                       "ATAPI", "SAS", "SD", "Virtual", "Thunderbolt", "eSATA",
                                       lstr_text("File"), lstr_text("Disk Image"), lstr_text("Striped RAID"),
                                       lstr_text("Mirrored RAID"), lstr_text("Concatenated RAID")};
  if (bus_code < 0 || bus_code > 16) {
    print_message("Unknown bus: %d", bus_code);
    return std::string();
  }
  const char *name = kNames[bus_code];
  return (bus_code == 0 || bus_code >= 12) ? std::string(lstr(name)) : std::string(name);
}

void media_set_fs_code(Medium *m, int32_t code) {
  m->fs_family = code / 16;
  m->fs_subtype = code & 15;
}

// ---- Characterization ----

void media_init_characteristics(Medium *m, uint32_t options) {
  (void)options;  // a device's size is read again always: another card may be in the reader
  if (!m || m->characterized || !m->file) return;
  int32_t kind = MEDIA_OTHER;
  int32_t blockSize = 512;
  int32_t ioUnit = 512;
  int32_t slice = m->slice;
  bool setRange = false;
  int64_t size = 0;
  bool virtualDevice = (m->create_flags & MEDIA_CREATE_VIRTUAL) != 0;
  bool volume = (m->create_flags & MEDIA_CREATE_VOLUME) != 0;
  struct stat st {};
  int64_t savedPos = m->byte_pos;
  int64_t savedDataPos = m->data_pos;
  if (virtualDevice) {
    kind = volume ? MEDIA_PARTITION : MEDIA_DISK;
    if (!volume && media_open(m) == 0) {
      size = std::max<int64_t>(file_size(m->file), 0);
      media_close(m);
      setRange = true;
    }
  } else if (::stat(m->path.c_str(), &st) != 0) {
    // A path that is not there now: an image file or a device that is absent.
    kind = volume ? MEDIA_PARTITION : MEDIA_OTHER;
  } else if (S_ISREG(st.st_mode)) {
    kind = volume ? MEDIA_PARTITION : MEDIA_FILE;
    blockSize = 1;
    if (!volume) {
      size = st.st_size;
      slice = -2;
      setRange = true;
    }
  } else if (S_ISBLK(st.st_mode)) {
    int fd = file_open_descriptor(m->path.c_str(), O_RDONLY);
    int sector = 512;
    uint64_t bytes = 0;
    if (fd >= 0) {
      if (::ioctl(fd, BLKSSZGET, &sector) != 0) sector = 512;
      if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
      ::close(fd);
    } else {
      print_message_errno("%s: Can't open %s", "media_init_characteristics", m->path.c_str());
    }
    if (sector < 512) {
      print_message("Forcing block size for %s from %d to 512", m->path.c_str(), sector);
      sector = 512;
    }
    blockSize = sector;
    ioUnit = sector;
    if (volume) {
      kind = MEDIA_PARTITION;
    } else {
      int part = sysfs_partition(st);
      DevName dev;
      if (part < 0) part = parse_device(m->path, &dev) ? dev.part : 0;
      kind = part > 0 ? MEDIA_VOLUME : MEDIA_DISK;
      slice = part;
      size = bytes > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(bytes);
      setRange = true;
    }
  } else {
    kind = volume ? MEDIA_PARTITION : MEDIA_OTHER;
  }
  {
    std::lock_guard<std::mutex> g(state().lock);
    m->type = kind;
    m->block_size = blockSize;
    m->io_unit = ioUnit;
    m->slice = slice;
    if (setRange) {
      m->start_pos = m->orig_start_pos = 0;
      m->stop_pos = m->orig_stop_pos = size;
    }
  }

  PartitionTable table{};
  uint32_t csum[MEDIA_NUM_CSUM];
  int checksum_count = 0;
  bool parsed = false;
  if (media_open(m) != 0) {
    trace_report("%s: Can't open %s", "media_init_characteristics", m->path.c_str());
    return;
  }
  if (kind == MEDIA_DISK || kind == MEDIA_FILE || virtualDevice) {
    pm_parse(m, &table);
    parsed = true;
  }
  checksum_count = sample_checksums(m, MEDIA_NUM_CSUM, csum);
  media_close(m);
  restore_position(m, savedPos, savedDataPos);
  std::lock_guard<std::mutex> g(state().lock);
  m->partition_table = table;
  if (parsed) m->pm_type = table.pm_type;
  std::memcpy(m->csum, csum, sizeof m->csum);
  m->checksum_count = checksum_count;
  m->characterized = true;
}

void media_probe_fs(Medium *m, bool force) {
  if (!m) return;
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (!force && !m->name.empty() && media_fs_code(m) != 0) return;
  }
  if (media_open(m) != 0) return;
  int64_t pos = m->byte_pos;
  int64_t dataPos = m->data_pos;
  FsProbeResult result;
  fsprobe_medium(m, &result);
  media_close(m);
  restore_position(m, pos, dataPos);
  std::lock_guard<std::mutex> g(state().lock);
  media_set_fs_code(m, result.code);
  if (!result.label.empty() && !(m->create_flags & MEDIA_CREATE_KEEP_NAME)) m->name = result.label;
}

// ---- Checksums ----

int media_sample_checksums(Medium *m, int count) {
  if (!m || media_open(m) != 0) return 0;
  int64_t pos = m->byte_pos;
  int64_t dataPos = m->data_pos;
  uint32_t csum[MEDIA_NUM_CSUM];
  int n = sample_checksums(m, count, csum);
  media_close(m);
  restore_position(m, pos, dataPos);
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> g(state().lock);
  std::memcpy(m->csum, csum, sizeof m->csum);
  m->checksum_count = n;
  return n;
}

std::mutex &media_lock() { return state().lock; }
