// Re-attachment of stored scans to the media present now. See reattach.h.
#include "scan/reattach.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/engine_state.h"
#include "foundation/notify.h"
#include "media/media.h"
#include "scan/driver.h"
#include "scan/scan_ctx.h"

namespace fs = std::filesystem;

namespace {

// Devices reported removed since the scans on them were last looked at; a record of the
// engine's state (foundation/engine_state.h).
struct Removals {
  // Guards devices: scan_ctx_note_device_removed adds to the list under this lock from any thread,
  // while the command thread reads and clears it under the same lock.
  std::mutex mutex;
  // Device paths as given to scan_ctx_note_device_removed, each at most once; emptied only at the
  // end of scan_ctx_match_all.
  std::vector<std::string> devices;
};

Removals &removals() { return engine_state_record<Removals>(kStateReattach); }

bool is_drive(const Medium *m) { return m->type == MEDIA_DISK || m->type == MEDIA_FILE; }

int64_t range_size(const Medium *m) { return m->stop_pos - m->start_pos; }

// The medium lies on the removed device: the same path, or a partition node of it.
bool on_device(const std::string &mediumPath, const std::string &device) {
  if (mediumPath.empty()) return false;
  if (mediumPath == device) return true;
  std::string disk;
  int part = 0;
  return media_split_device_path(mediumPath, &disk, &part) && part > 0 && disk == device;
}

// Holds the lock while it goes through every recorded device, since the device thread may add to
// the list meanwhile.
bool removed_since(const Medium *m) {
  std::lock_guard<std::mutex> lock(removals().mutex);
  for (const std::string &device : removals().devices) {
    if (on_device(m->path, device)) return true;
  }
  return false;
}

// The found file system as log lines name it: its display name, else its folder ("CBR.1").
std::string fs_label(const ScanContext *scx, const ScanFs *f) {
  if (!f->displayName.empty()) return f->displayName;
  return fs::path(scan_ctx_fs_directory(scx, f)).filename().string();
}

// Logs one line per file system of the scan, so a scan with no file systems logs nothing; before
// is null for a first attachment.
void report_change(const ScanContext *scx, const Medium *before, const Medium *after) {
  std::string slot = scan_ctx_slot_name(scx);
  for (const ScanFs *f : scx->fsList) {
    if (before == nullptr) {
      print_message("%s %s attached media %s", slot.c_str(), fs_label(scx, f).c_str(),
                    media_describe(after).c_str());
    } else {
      print_message("%s %s replaced media %s with %s", slot.c_str(), fs_label(scx, f).c_str(),
                    media_describe(before).c_str(), media_describe(after).c_str());
    }
  }
}

// The medium's description in the scan's "context" archive, or null.
Medium *stored_description(const ScanContext *scx) {
  int st = 0;
  ArchivePtr a(archive_open_in(scx->directory.c_str(), "context", ARCHIVE_READ, &st));
  if (!a || archive_start_block(a.get(), "scx") != 0) return nullptr;
  int32_t version = 0;
  // A leading compat_version is read past so that media_unarchive starts at the medium's own
  // fields; failing to read it gives null.
  const char *first = archive_peek_name(a.get());
  if (first != nullptr && std::strcmp(first, "compat_version") == 0 &&
      archive_get_int(a.get(), "compat_version", &version) != 0) {
    return nullptr;
  }
  return media_unarchive(a.get(), &st);
}

// The descriptor's description through a temporary archive in the workspace, without
// reading the medium.
Medium *describe_now(const ScanContext *scx, Medium *m) {
  // The archive goes into the scan directory's parent, and its name carries the scan's address so
  // that two scans never share it.
  std::string folder = fs::path(scx->directory).parent_path().string();
  std::string name = cx_format("scx_tmp_ar_%p", static_cast<const void *>(scx));
  Medium *described = nullptr;
  int st = 0;
  Archive *a = archive_open_in(folder.c_str(), name.c_str(), ARCHIVE_WRITE, &st);
  if (a != nullptr) {
    int put = media_archive(m, a, 0);
    // Read back only when both writing and closing succeeded; the file is removed below whatever
    // happened.
    if (archive_free(a) == 0 && put == 0) {
      ArchivePtr r(archive_open_in(folder.c_str(), name.c_str(), ARCHIVE_READ, &st));
      if (r) described = media_unarchive(r.get(), &st);
    }
  }
  std::error_code ec;
  fs::remove(fs::path(folder) / name, ec);
  return described;
}

}  // namespace

// ---- Comparison ------------------------------------------------------------------------------

MediaScore media_compare(const Medium *cand, const Medium *saved, std::string *info) {
  MediaScore s;
  // A null side gives 0/0, which has level 0, so media_match with a positive level drops it.
  if (cand == nullptr || saved == nullptr) return s;
  int details = 0;
  auto test = [&](bool equal, int weight, int penalty) {
    s.maximum += weight;
    s.score += equal ? weight : -penalty;
    if (!equal) details++;
  };
  // Example: same start, different later stop, same type and slice, nothing else to compare: start
  // 8/8, stop 0/16, larger size -1/17, type 1/19, slice 5/23, a level of about 0.22, below
  // kScanMatchLevel.
  test(cand->start_pos == saved->start_pos, 8, 8);
  test(cand->stop_pos == saved->stop_pos, 8, 8);
  int64_t candSize = range_size(cand);
  int64_t savedSize = range_size(saved);
  // A larger candidate costs 1 and a smaller one 8, and both raise the maximum though the size can
  // never earn points.
  if (candSize != savedSize) {
    bool larger = candSize > savedSize;
    s.maximum += larger ? 1 : 8;
    s.score -= larger ? 1 : 8;
    details++;
  }
  test(cand->type == saved->type, 2, 2);
  // A different slice costs more than it could ever earn: partition 2 of a card is not the
  // card's partition 1.
  s.maximum += 4;
  s.score += cand->slice == saved->slice ? 4 : -16;
  bool namesDiffer = false;
  // Names count only when both media have one; an absent name neither earns nor costs.
  if (!cand->name.empty() && !saved->name.empty()) {
    namesDiffer = cand->name != saved->name;
    s.maximum += 8;
    s.score += namesDiffer ? -8 : 8;
  }
  if (!cand->bus.empty() && !saved->bus.empty()) test(cand->bus == saved->bus, 2, 2);
  const PartitionTable &ct = cand->partition_table;
  const PartitionTable &st = saved->partition_table;
  // Partition tables are compared only when both sides are disks or files. A differing count costs
  // 2 without raising the maximum; entries are compared up to the smaller count, clamped so that a
  // stored count never indexes past the entries array.
  if (is_drive(cand) && is_drive(saved)) {
    if (ct.pm_type == st.pm_type) {
      if (ct.count != st.count) {
        s.score -= 2;
        details++;
      }
      int n = std::clamp(std::min(ct.count, st.count), 0, PM_MAX_ENTRIES);
      for (int i = 0; i < n; i++) {
        test(ct.entries[i].start == st.entries[i].start, 4, 4);
        test(ct.entries[i].size == st.entries[i].size, 4, 4);
      }
    } else {
      s.score -= 16;
      details++;
    }
  }
  // A matching nonzero checksum earns 4 and a matching zero only 1; each differing one costs 1 out
  // of a maximum of 1.
  int sampled = std::clamp(std::min(cand->checksum_count, saved->checksum_count), 0, MEDIA_NUM_CSUM);
  int csumDiffer = 0;
  for (int i = 0; i < sampled; i++) {
    if (cand->csum[i] == saved->csum[i]) {
      int weight = cand->csum[i] != 0 ? 4 : 1;
      s.maximum += weight;
      s.score += weight;
    } else {
      s.maximum += 1;
      s.score -= 1;
      csumDiffer++;
    }
  }
  // The sentences are joined by single spaces into a string cleared first; with no differences it
  // stays empty.
  if (info != nullptr) {
    info->clear();
    auto add = [info](const std::string &sentence) {
      if (!info->empty()) *info += " ";
      *info += sentence;
    };
    if (namesDiffer) {
      add(cx_format("The names don't match (%s versus %s).", cand->name.c_str(),
                    saved->name.c_str()));
    }
    if (details > 0) add(cx_format("The configurations differ in %d details.", details));
    if (csumDiffer > 0) {
      add(cx_format("The contents differ in %d of %d places sampled.", csumDiffer, sampled));
    }
  }
  return s;
}

// which is a bit mask: bit 1 lets present media through, bit 2 absent ones. Level 0 lists every
// medium, even one scoring 0/0; the stable sort keeps the list's order among equal levels.
std::vector<MediaCandidate> media_match(const Medium *saved, double level, int which) {
  std::vector<MediaCandidate> out;
  if (saved == nullptr) return out;
  // The list never frees a listed descriptor, and reloads run on the command thread, which is
  // where matching runs too.
  for (Medium *m : media_list_copy()) {
    bool present = m->present;
    if ((present && (which & 1) == 0) || (!present && (which & 2) == 0)) continue;
    MediaScore s = media_compare(m, saved);
    if (level > 0 && (s.maximum <= 0 || s.level() < level)) continue;
    out.push_back({m, s});
  }
  std::stable_sort(out.begin(), out.end(), [](const MediaCandidate &a, const MediaCandidate &b) {
    return a.score.level() > b.score.level();
  });
  return out;
}

// ---- Attaching and detaching -----------------------------------------------------------------

bool scan_ctx_detach_media(ScanContext *scx) {
  if (scx == nullptr || scx->media == nullptr) return false;
  Medium *gone = scx->media;
  // A scan matched from a description keeps it. A scan made in this run takes the one its
  // "context" archive holds: the card is gone, and the descriptor may already describe
  // whatever took its place at the same path. Only without either is the descriptor itself
  // written down (never read again: a pulled card gives no fresh checksums).
  Medium *described = nullptr;
  // A scan that already has a summary keeps it; otherwise the stored archive is tried first, and
  // the live descriptor only when that yields nothing.
  if (scx->mediaSummary == nullptr) described = stored_description(scx);
  if (scx->mediaSummary == nullptr && described == nullptr) described = describe_now(scx, gone);
  std::string slot = scan_ctx_slot_name(scx);
  for (const ScanFs *f : scx->fsList) {
    print_message("%s %s detached media %s", slot.c_str(), fs_label(scx, f).c_str(),
                  media_describe(gone).c_str());
  }
  if (described != nullptr) {
    if (scx->mediaSummary != nullptr) media_remove(scx->mediaSummary);
    scx->mediaSummary = described;
  }
  scx->media = nullptr;
  // Without any description the scan cannot be matched again, hence Bad rather than No Media.
  scx->readiness = scx->mediaSummary != nullptr ? kScanNoMedia : kScanBad;
  scx->matchScore = 0;
  return true;
}

bool scan_ctx_match_media(ScanContext *scx) {
  if (scx == nullptr || scx->mediaSummary == nullptr) return false;
  // Bad and Incompatible scans cannot be used whatever medium is present.
  if (scx->readiness == kScanBad || scx->readiness == kScanIncompatible) return false;
  // Only present media (which 1) are candidates.
  std::vector<MediaCandidate> found = media_match(scx->mediaSummary, kScanMatchLevel, 1);
  std::string saved = media_describe(scx->mediaSummary);
  if (found.empty()) {
    print_message("No media matches for %s at %f level", saved.c_str(), kScanMatchLevel);
    // A change is reported when the readiness was not already No Media or when a medium had to be
    // detached.
    bool changed = scx->readiness != kScanNoMedia;
    if (scx->media != nullptr) changed = scan_ctx_detach_media(scx) || changed;
    scx->readiness = kScanNoMedia;
    scx->matchScore = 0;
    return changed;
  }
  const MediaCandidate &best = found.front();
  print_message("Media %s matched %s with score %d/%d", saved.c_str(),
                media_describe(best.medium).c_str(), best.score.score, best.score.maximum);
  if (found.size() > 1) {
    print_message("Match was ambiguous.  Other matching at %f level:", kScanMatchLevel);
    for (size_t i = 1; i < found.size(); i++) {
      print_message("  %s with score %d/%d", media_describe(found[i].medium).c_str(),
                    found[i].score.score, found[i].score.maximum);
    }
  }
  // Any second candidate at or above the level makes the scan Ambiguous Media, still attached to
  // the best one.
  int readiness = found.size() == 1 ? kScanReady : kScanAmbiguousMedia;
  bool changed = readiness != scx->readiness || best.medium != scx->media;
  if (changed) {
    if (best.medium != scx->media) report_change(scx, scx->media, best.medium);
    scx->media = best.medium;
    scx->readiness = readiness;
  }
  // The score is refreshed even when neither medium nor readiness changed, and such a refresh is
  // not counted as a change.
  scx->matchScore = best.score.score;
  return changed;
}

int scan_ctx_match_all() {
  ScanContext *running = scan_running();
  int changed = 0;
  for (int n = 1; n <= kScanNumSlots; n++) {
    ScanContext *scx = scan_ctx_by_slot(n);
    // The running scan is neither detached nor rematched.
    if (scx == nullptr || scx == running) continue;
    // Gone means the descriptor is no longer present, or its device was recorded as removed.
    bool gone = scx->media != nullptr && (!scx->media->present || removed_since(scx->media));
    bool detached = gone && scan_ctx_detach_media(scx);
    // A scan that was both detached and rematched counts once.
    if (scan_ctx_match_media(scx) || detached) changed++;
  }
  {
    // The removals are forgotten once every slot has been gone through.
    std::lock_guard<std::mutex> lock(removals().mutex);
    removals().devices.clear();
  }
  if (changed > 0) bus_post(kEventScansChanged, nullptr);
  return changed;
}

void scan_ctx_note_device_removed(const char *path) {
  // A null or empty path is ignored, and a device already recorded is not added twice.
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<std::mutex> lock(removals().mutex);
  if (std::find(removals().devices.begin(), removals().devices.end(), path) == removals().devices.end()) {
    removals().devices.emplace_back(path);
  }
}

bool scan_ctx_check_attached(ScanContext *scx) {
  if (scx == nullptr) return false;
  // Detaching here posts scans_changed at once but leaves the removal recorded; scan_ctx_match_all
  // clears it later.
  if (scx->media != nullptr && (!scx->media->present || removed_since(scx->media))) {
    scan_ctx_detach_media(scx);
    bus_post(kEventScansChanged, nullptr);
  }
  // An Ambiguous Media scan, though attached, gives false.
  return scx->media != nullptr && scx->readiness == kScanReady;
}

std::vector<std::string> scan_ctx_stored_image_paths() {
  std::vector<std::string> paths;
  for (int n = 1; n <= kScanNumSlots; n++) {
    ScanContext *scx = scan_ctx_by_slot(n);
    // Only unattached scans with a description are looked at; a scan whose image is attached needs
    // no relisting.
    if (scx == nullptr || scx->mediaSummary == nullptr || scx->media != nullptr) continue;
    const Medium *saved = scx->mediaSummary;
    if (saved->type != MEDIA_FILE || saved->path.empty()) continue;
    std::error_code ec;
    // Each path is listed once, and only while a regular file exists there; errors from the check
    // count as absent.
    if (fs::is_regular_file(saved->path, ec) &&
        std::find(paths.begin(), paths.end(), saved->path) == paths.end()) {
      paths.push_back(saved->path);
    }
  }
  return paths;
}

