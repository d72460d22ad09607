// The scan driver: starting, resuming and running scans, the outcome of a run, and the
// suspend/resume record (see driver.h).
//
// Ownership of a run: start_scan opens the medium and, for a thorough scan, a threaded block
// reader over it; every path out of a run closes both, ends the modules' pass and closes the
// spans file, so that a failure in the middle never leaves a slot "Scanning" with open files.
// The scan context itself belongs to the slot table (scan/scan_ctx.h); the driver deletes it only
// for an abort (-5) and for a new scan that could not run at all.
#include "scan/driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include <strings.h>
#include <sys/time.h>

#include <memory>
#include <vector>

#include "scan/carve.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "foundation/prefs.h"
#include "foundation/fileobj.h"
#include "media/diskimage.h"
#include "media/media.h"
#include "media/reader.h"
#include "modules/fm.h"
#include "modules/props.h"
#include "foundation/notify.h"
#include "scan/scan_ctx.h"

namespace {

// ---- Suspend/resume record ------------------------------------------------------------------

struct WorkspaceFree {
  void operator()(ScanWorkspace *ws) const { scan_ctx_workspace_free(ws); }
};

// The driver's record in the engine's state (foundation/engine_state.h).
struct DriverState {
  std::mutex srMutex;
  ScanSuspendRecord *srCurrent = nullptr;  // the current suspend record, or null
  std::atomic<ScanContext *> running{nullptr};
  // Guards the running scan's removedDevices, and its deletion against a device removal that
  // is looking at it.
  std::mutex removedMutex;
  FileWriteErrors writeErrors;
  // Bytes of the medium the running (or last) scan could not read; they read as zeros.
  std::atomic<int64_t> unreadableBytes{0};
  // Workspace objects handed to the slot table, one per folder, kept for the engine's life.
  std::mutex wsMutex;
  std::vector<std::unique_ptr<ScanWorkspace, WorkspaceFree>> workspaces;
};

DriverState &driver() { return engine_state_record<DriverState>(kStateScanDriver); }

// A resume ends at the checkpoint it was suspended at.
void suspend_end_resume(ScanSuspendRecord *r) {
  r->checkpoint.clear();
  r->state = kSuspendRunning;
}

// Starts a suspend at name when one is requested and allowed. True when it started.
bool suspend_start(ScanSuspendRecord *r, const char *name) {
  if (!be_get_flag(kBeSuspendRequested) || !be_get_flag(kBeSuspendAllowed)) return false;
  r->state = kSuspendSuspending;
  scan_ctx_suspend_set_checkpoint(r, name);
  be_set_flag(kBeSuspendRequested, false);
  return true;
}

// ---- The running scan and its write errors --------------------------------------------------


}  // namespace

// ---- Suspend/resume record ------------------------------------------------------------------

int suspend_set_context(ScanSuspendRecord *record, const char *label) {
  if (record == nullptr) return kVKStatusFailed;
  std::lock_guard<std::mutex> g(driver().srMutex);
  if (driver().srCurrent != nullptr && driver().srCurrent != record) {
    std::string name = label != nullptr ? std::string(label) : record->name;
    print_message("%s: Can't resume %s (%s)", "suspend_set_context", name.c_str(),
                  record->checkpoint.c_str());
    print_message("%s: Already busy %s (%s), state == %d", "suspend_set_context",
                  driver().srCurrent->name.c_str(), driver().srCurrent->checkpoint.c_str(),
                  driver().srCurrent->state);
    return kVKStatusSuspendBusy;
  }
  driver().srCurrent = record;
  return 0;
}

int suspend_resume() {
  std::lock_guard<std::mutex> g(driver().srMutex);
  if (driver().srCurrent == nullptr) return kVKStatusFailed;
  driver().srCurrent->state = kSuspendResuming;
  return 0;
}

void suspend_clear() {
  {
    std::lock_guard<std::mutex> g(driver().srMutex);
    if (driver().srCurrent != nullptr) suspend_end_resume(driver().srCurrent);
    driver().srCurrent = nullptr;
  }
  be_set_flag(kBeSuspendRequested, false);
}

bool suspend_is_resuming() {
  std::lock_guard<std::mutex> g(driver().srMutex);
  return driver().srCurrent != nullptr && driver().srCurrent->state == kSuspendResuming;
}

bool suspend_is_suspending() {
  std::lock_guard<std::mutex> g(driver().srMutex);
  return driver().srCurrent != nullptr && driver().srCurrent->state == kSuspendSuspending;
}

std::string suspend_checkpoint_name() {
  std::lock_guard<std::mutex> g(driver().srMutex);
  return driver().srCurrent != nullptr ? driver().srCurrent->checkpoint : std::string();
}

int suspend_checkpoint(const char *name) {
  if (name == nullptr) name = "";
  std::lock_guard<std::mutex> g(driver().srMutex);
  ScanSuspendRecord *r = driver().srCurrent;
  if (r == nullptr) return 0;
  if (r->state == kSuspendResuming && r->checkpoint == name) {
    suspend_end_resume(r);
    return kSuspendResuming;
  }
  if (r->state != kSuspendRunning) return r->state;
  suspend_start(r, name);
  return r->state;
}

SuspendValueStep suspend_checkpoint_value(int64_t *value, int64_t v, const char *name, int64_t *restored) {
  if (name == nullptr) name = "";
  if (restored != nullptr) *restored = 0;
  std::lock_guard<std::mutex> g(driver().srMutex);
  ScanSuspendRecord *r = driver().srCurrent;
  if (r == nullptr) return kSuspendValueGoOn;
  switch (r->state) {
    case kSuspendRunning:
      if (!suspend_start(r, name)) return kSuspendValueGoOn;
      if (value != nullptr) *value = v;
      return kSuspendValueSuspend;
    case kSuspendResuming:
      if (restored != nullptr) *restored = value != nullptr ? *value : 0;
      if (value != nullptr) *value = 0;
      if (r->checkpoint == name) suspend_end_resume(r);
      return kSuspendValueRestored;
    default:
      return kSuspendValueSuspend;
  }
}

bool suspend_resume_at(const char *name) { return suspend_checkpoint(name) == kSuspendResuming; }

bool suspend_starts_at(const char *name) { return suspend_checkpoint(name) == kSuspendSuspending; }

// ---- The running scan and its write errors --------------------------------------------------

ScanContext *scan_running() { return driver().running.load(std::memory_order_acquire); }
void scan_set_running(ScanContext *scx) { driver().running.store(scx, std::memory_order_release); }

std::unique_lock<std::mutex> scan_claim() {
  static std::mutex claim;
  return std::unique_lock<std::mutex>(claim);
}
void scan_forget_running() { driver().running.store(nullptr, std::memory_order_release); }

FileWriteErrors *scan_write_errors() { return &driver().writeErrors; }
bool scan_write_error() { return driver().writeErrors.count.load(std::memory_order_relaxed) != 0; }
void scan_write_errors_clear() { driver().writeErrors.count.store(0, std::memory_order_relaxed); }

int64_t scan_unreadable_bytes() { return driver().unreadableBytes.load(std::memory_order_relaxed); }
void scan_add_unreadable_bytes(int64_t n) {
  if (n > 0) driver().unreadableBytes.fetch_add(n, std::memory_order_relaxed);
}

// ---- Outcome --------------------------------------------------------------------------------

int scan_outcome(const ScanOutcomeInput &in, const char *medium, std::string *logLine) {
  const char *m = medium != nullptr ? medium : "(null)";
  std::string line;
  int status;
  if (in.suspending && in.detached) {
    line = cx_format("suspended due to media detach of %s", m);
    status = kVKStatusSuspendedMediaRemoved;
  } else if (in.suspending) {
    line = "user suspend";
    status = kVKStatusSuspended;
  } else if (in.abortRequested && in.detached) {
    line = "aborted due to media detach";
    status = kVKStatusAbortedMediaRemoved;
  } else if (in.abortRequested) {
    line = "user abort";
    status = kVKStatusAborted;
  } else if (in.writeError) {
    line = cx_format("write error: %s", error_text().c_str());
    status = kVKStatusWriteFailed;
  } else if (in.result != 0) {
    line = cx_format("Failed with errors: %s", error_text().c_str());
    status = in.result;
  } else if (in.unreadableBytes > 0) {
    line = cx_format("Scan of %s completed; %lld bytes could not be read: %s", m,
                     static_cast<long long>(in.unreadableBytes), error_text().c_str());
    status = kVKStatusPartlyUnreadable;
  } else if (in.errorsPending) {
    line = cx_format("Scan of %s completed with some errors: %s", m, error_text().c_str());
    status = 0;
  } else {
    line = cx_format("Scan of %s completed with no errors.", m);
    status = 0;
  }
  if (logLine != nullptr) *logLine = line;
  return status;
}


// ---- Running a scan -------------------------------------------------------------------------

namespace {

// The slow/error state of the reader and the time estimate (which reads the clock) are looked
// at once per this many steps (64 KiB of 512-byte steps); the position itself is published on
// every step with relaxed atomic stores (be_step).
constexpr uint32_t kReportEvery = 128;
// Scan steps are at least a sector and never more than the reader's smallest buffer.
constexpr int32_t kMinUnit = 512;
constexpr int32_t kMaxUnit = 0x40000;

constexpr char kScanCheckpoint[] = "scan";
constexpr char kPostCheckpoint[] = "scx post";


ScanWorkspace *workspace_for(const char *path) {
  std::lock_guard<std::mutex> g(driver().wsMutex);
  for (const auto &ws : driver().workspaces) {
    if (ws->path == path) return ws.get();
  }
  ScanWorkspace *ws = scan_ctx_workspace_create(path);
  if (ws != nullptr) driver().workspaces.emplace_back(ws);
  return ws;
}

void set_now(int32_t t[2]) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  t[0] = static_cast<int32_t>(tv.tv_sec);
  t[1] = static_cast<int32_t>(tv.tv_usec);
}

int32_t scan_unit(const Medium *m) { return std::clamp(m->io_unit, kMinUnit, kMaxUnit); }

bool write_failed(const CarveContext *cbr) {
  return scan_write_error() || (cbr != nullptr && cbr->write_failed);
}

bool detached(const ScanContext *scx);

// The medium's positions go into the context before the run is recorded, so that the
// archive holds them even when the medium is gone by then.
void keep_positions(ScanContext *scx, const Medium *m) {
  scx->startPos = m->start_pos;
  scx->stopPos = m->stop_pos;
  scx->bytePos = m->byte_pos;
  scx->dataPos = m->data_pos;
}

// Deletes a scan; its suspend record and running-scan entry go first, since they point into
// the context.
void drop_scan(ScanContext *scx) {
  {
    std::lock_guard<std::mutex> g(driver().srMutex);
    if (driver().srCurrent == &scx->suspendRecord) driver().srCurrent = nullptr;
  }
  // Forgotten and deleted in one claim: the host never sees it as not running but present.
  auto claim = scan_claim();
  {
    // A device removal that found the running scan finishes with it first.
    std::lock_guard<std::mutex> g(driver().removedMutex);
    if (scan_running() == scx) scan_forget_running();
  }
  scan_ctx_delete(scx);
}

// Records the end of a run; the removed devices it hands on are read under their lock.
int finish_locked(ScanContext *scx, int status) {
  std::lock_guard<std::mutex> g(driver().removedMutex);
  return scan_ctx_finish(scx, status);
}

// A run that could not go on (no reader, a failed read, no spans file): the modules have
// ended and the files are closed by now. A new scan records its end and is deleted; a resumed
// one is left as it was saved (its archive is not rewritten, the next resume reads it again).
int abandon_run(ScanContext *scx, bool resuming, int status, bool *gone) {
  be_set_flag(kBeSuspendAllowed, false);
  be_set_flag(kBeFinishEarlyAllowed, false);
  if (resuming) {
    print_message("%s: resume of %s failed (%d); the suspended scan is kept", "start_scan",
                  scx->name.c_str(), status);
    scx->state = kScanStateSuspended;
    scx->needInit = true;
    scan_forget_running();
    return status;
  }
  finish_locked(scx, status);
  drop_scan(scx);
  *gone = true;
  return status;
}

// Post-processing ("scx post"): the post-processing step of every found file system that has
// one, in fsList order, resumable between steps and inside a step.
int postprocess(ScanContext *scx) {
  std::vector<std::pair<ScanFs *, const FsTypeOps *>> steps;
  for (ScanFs *fs : scx->fsList) {
    const FsTypeOps *ops = fs != nullptr ? fs_type_ops(fs->type) : nullptr;
    if (ops != nullptr && ops->postprocess != nullptr) steps.emplace_back(fs, ops);
  }
  size_t first = 0;
  int result = 0;
  // Suspended inside a step (at a checkpoint of its own, which is still to be reached), that
  // step continues; suspended between steps, the next one starts afresh.
  bool inside = false;
  if (suspend_resume_at(kPostCheckpoint)) {
    first = static_cast<size_t>(std::clamp<int64_t>(scx->postprocessStep, 0,
                                                    static_cast<int64_t>(steps.size())));
    result = scx->status0;
    inside = suspend_is_resuming();
  }
  for (size_t i = first; i < steps.size(); ++i) {
    int r = steps[i].second->postprocess(scx, steps[i].first, inside && i == first);
    if (r == kVKStatusSuspended) {
      scx->postprocessStep = static_cast<int>(i);
      scx->status0 = result;
      scx->inPostprocess = 1;
      return kVKStatusSuspended;
    }
    if (result == 0) result = r;
    if (r == kVKStatusAborted || be_get_flag(kBeAbortRequested)) break;
    if (suspend_starts_at(kPostCheckpoint)) {
      scx->postprocessStep = static_cast<int>(i + 1);
      scx->status0 = result;
      scx->inPostprocess = 1;
      return kVKStatusSuspended;
    }
  }
  scx->inPostprocess = 0;
  scx->postprocessStep = 0;
  scx->status0 = 0;
  return result;
}

// Slow reads met by one pass over a medium. The host is told once, as soon as they reach the
// count the properties ask for ("slow_read_suppress_count"), so that it can offer to save a
// failing card into an image before reading it further; what it shows is its own choice.
struct SlowWatch {
  bool enabled = true;  // "slow_detection_enabled"
  int64_t warnCount = 1;
  int64_t seen = 0;
  bool told = false;
};

SlowWatch slow_watch_from_properties() {
  SlowWatch w;
  std::lock_guard<std::mutex> lock(prefs_properties_mutex());
  w.enabled = prop_slow_detection_enabled();
  w.warnCount = std::clamp<int64_t>(prop_get_int(prop_root(), PK_SLOW_READ_SUPPRESS_COUNT, 1, 0), 1, 100);
  return w;
}

void report_reader_state(Medium *m, SlowWatch *slow) {
  BlockReader *rd = m->rd;
  if (reader_slow(rd)) {
    const int64_t block = reader_slow_block(rd);
    print_message("%s: Slow read of near block %lld", "report_reader_state", static_cast<long long>(block));
    reader_clear_slow(rd);
    ++slow->seen;
    if (slow->enabled && !slow->told && slow->seen >= slow->warnCount) {
      slow->told = true;
      CXObject *info = vk_userinfo_create();
      if (info != nullptr) {
        vk_userinfo_set_string(info, kVKKeyFilePath, m->path.c_str());
        vk_userinfo_set_int(info, kVKKeySlowReads, slow->seen, true);
        vk_userinfo_set_int(info, kVKKeySlowBlock, block, true);
        // What the pass could not read so far, so that one offer to the user can name both.
        vk_userinfo_set_int(info, kVKKeyUnreadableBytes, scan_unreadable_bytes() + reader_error_bytes(rd), true);
      }
      VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineScanDidReadSlowly, info);
      if (info != nullptr) cx_release(info);
    }
  }
  if (reader_last_errno(rd) != 0 || reader_error_bytes(rd) > 0) {
    print_message("%s: Error reading near block %lld", "report_reader_state",
                  static_cast<long long>(reader_error_block(rd)));
    scan_add_unreadable_bytes(reader_error_bytes(rd));
    reader_clear_error(rd);
  }
}

// The block pass: one window per step of unit bytes from the medium's byte position. 0 when
// the pass ended (end of medium, a request of the user, a suspension, a source cut short or,
// with *removed set, gone), -1 on a failed read, -3 on a write failure of the scan's files.
int block_loop(ScanContext *scx, Medium *m, CarveContext *cbr, int64_t size, int32_t unit, bool *removed) {
  const FmPreselect &masks = cbr->preselect_array;
  const uint32_t flags =
      scx->scanType == kScanDeletedFilesScan ? uint32_t{FM_DISPATCH_DELETED_SCAN} : 0u;
  const uint64_t endBlock = static_cast<uint64_t>(size / unit);
  RateEstimator re;
  rate_estimator_init(&re);
  double remaining = 0;
  uint32_t sinceReport = 0;
  SlowWatch slow = slow_watch_from_properties();
  // Steps are almost always a power of two: the block number is then a shift, not a division.
  const bool unitIsPow2 = unit > 0 && (unit & (unit - 1)) == 0;
  const int unitShift = unitIsPow2 ? __builtin_ctz(static_cast<unsigned>(unit)) : 0;
  auto block_of = [&](int64_t pos) {
    return static_cast<uint64_t>(unitIsPow2 ? pos >> unitShift : pos / unit);
  };
  // The first checkpoint ends a resume that was suspended in this loop.
  if (suspend_checkpoint(kScanCheckpoint) == kSuspendSuspending) return 0;
  be_bind_step();
  while (m->byte_pos < size) {
    if (be_get_flag(kBeAbortRequested) || be_get_flag(kBeFinishEarlyRequested)) break;
    if (be_get_flag(kBeSuspendRequested) && suspend_checkpoint(kScanCheckpoint) == kSuspendSuspending) {
      break;
    }
    const unsigned char *p = nullptr;
    int rc = media_get_max_bytes(m, &p, unit);
    int32_t got = m->chunk_got;
    if (rc != 0 || p == nullptr || got <= 0) {
      // A card pulled out fails the reader before the removal reaches this loop: the
      // request that the removal made decides, not the failed read.
      if (be_get_flag(kBeSuspendRequested) && suspend_checkpoint(kScanCheckpoint) == kSuspendSuspending) {
        m->byte_pos = m->data_pos;
        break;
      }
      if (be_get_flag(kBeAbortRequested) || detached(scx)) break;
      // The source went away or was cut short under the scan: what was found so far is
      // kept (the pass ends here and the post-processing runs), and the end says why.
      if (media_source_gone(m)) {
        print_message("%s: %s was removed at byte %lld; the files found before are kept",
                      "start_scan", m->path.c_str(), static_cast<long long>(m->byte_pos));
        *removed = true;
        break;
      }
      const int64_t holds = media_source_size(m);
      if (holds >= 0 && holds < size) {
        const int64_t lost = size - std::min(holds, m->byte_pos);
        print_message("%s: %s ends at byte %lld of its %lld (it was cut short during the scan); "
                      "%lld bytes could not be read, the files found before are kept",
                      "start_scan", m->path.c_str(), static_cast<long long>(holds),
                      static_cast<long long>(size), static_cast<long long>(lost));
        scan_add_unreadable_bytes(lost);
        break;
      }
      print_message("start_scan: media_get_max_bytes failed reading %s pos=%lld: %s",
                    m->path.c_str(), static_cast<long long>(m->data_pos),
                    error_text().c_str());
      return kVKStatusFailed;
    }
    // No file starts in fewer than eight bytes (the tail of a medium whose size is not a
    // multiple of the step): the prefilter needs eight.
    if (got >= 8) {
      fm_block_dispatch(&cbr->modules, masks, static_cast<uint64_t>(m->data_pos), p,
                        std::min(unit, got), got, flags);
    }
    if (write_failed(cbr)) {
      add_error(kErrScanWrite);
      return kVKStatusWriteFailed;
    }
    // Every step publishes its position with three relaxed stores; the clock behind the time
    // estimate and the reader's state are looked at every kReportEvery steps.
    const uint64_t block = block_of(m->byte_pos);
    be_step(m->byte_pos, block, remaining);
    if (++sinceReport >= kReportEvery) {
      sinceReport = 0;
      remaining = rate_estimate(&re, block, endBlock);
      report_reader_state(m, &slow);
      // A module may have started a suspension through suspend_checkpoint_value.
      if (suspend_is_suspending()) break;
    }
  }
  be_set_step(m->byte_pos, block_of(m->byte_pos), 0);
  report_reader_state(m, &slow);
  return 0;
}


bool detached(const ScanContext *scx) {
  std::lock_guard<std::mutex> g(driver().removedMutex);
  return !scx->removedDevices.empty();
}

// A disk image opened with damage: the bytes of the medium that its file lost count as
// unreadable whether or not the scan read them (a quick scan reads only the folders), and a
// failed data checksum is said again in the scan's log.
int64_t image_missing_bytes(Medium *m) {
  if (m == nullptr || (m->source_flags & MEDIA_SOURCE_DISK_IMAGE) == 0) return 0;
  DiskImage *image = disk_image_lookup(m->path.c_str());
  if (image == nullptr) return 0;
  const uint64_t from = static_cast<uint64_t>(std::max<int64_t>(m->start_pos, 0));
  const uint64_t to = m->stop_pos > 0 ? static_cast<uint64_t>(m->stop_pos) : UINT64_MAX;
  const int64_t missing = static_cast<int64_t>(disk_image_missing_bytes(image, from, to));
  if (disk_image_checksum_failed(image)) {
    print_message("The data of disk image %s do not match its checksum; files found may be damaged",
                  m->path.c_str());
    trace_report("%s: the data of disk image %s do not match its checksum", "start_scan",
                 m->path.c_str());
    add_error(kErrImageChecksum);
  }
  disk_image_release(image);
  return missing;
}

// Maps the result, logs the closing line, records the end of the run.
int finish_run(ScanContext *scx, Medium *m, int result, bool writeError) {
  ScanOutcomeInput in;
  in.result = result;
  in.suspending = suspend_is_suspending();
  in.detached = detached(scx);
  in.abortRequested = be_get_flag(kBeAbortRequested);
  in.writeError = writeError;
  in.errorsPending = error_count() > 0;
  in.unreadableBytes = std::max(scan_unreadable_bytes(), image_missing_bytes(m));
  if (in.unreadableBytes > scan_unreadable_bytes())
    scan_add_unreadable_bytes(in.unreadableBytes - scan_unreadable_bytes());
  std::string line;
  int status = scan_outcome(in, media_describe(m).c_str(), &line);
  print_message("%s", line.c_str());
  be_set_flag(kBeSuspendAllowed, false);
  be_set_flag(kBeFinishEarlyAllowed, false);
  finish_locked(scx, status);
  return status;
}

// The post-processing of a deep scan, then the modules' end of the scan unless a suspend or an
// abort cut the post-processing short.
int postprocess_then_post_scan(ScanContext *scx, CarveContext *cbr) {
  int r = postprocess(scx);
  if (!suspend_is_suspending() && !be_get_flag(kBeAbortRequested)) {
    int ps = fm_post_scan(cbr != nullptr ? &cbr->modules : nullptr);
    if (r == 0 && ps != kVKStatusAborted) r = ps;
  }
  return r;
}

// The end of a deep scan's run: its outcome recorded, the reader let go.
int end_thorough_run(ScanContext *scx, CarveContext *cbr, Medium *m, int r, bool writeError) {
  if (write_failed(cbr)) writeError = true;
  int status = finish_run(scx, m, r, writeError);
  media_detach_reader(m);
  return status;
}

// A deep scan suspended in its post-processing goes on there: no block pass.
int resume_postprocessing(ScanContext *scx, Medium *m, bool *gone) {
  CarveContext *cbr = scx->cbr;
  print_message("Resuming thorough scan in postprocessing for %s", media_describe(m).c_str());
  if (setup_reader(m, false, nullptr) != 0) {
    print_message("start_scan: Can't create reader for device %s: %s", m->path.c_str(),
                  error_text().c_str());
    return abandon_run(scx, true, kVKStatusCantOpen, gone);
  }
  be_next_phase();
  // A resumed post-processing can be suspended again.
  be_set_flag(kBeSuspendAllowed, true);
  set_now(scx->startTime);
  scx->state = kScanStateScanning;
  if (cbr != nullptr) cbr->medium_size = static_cast<uint64_t>(media_size(m));
  return end_thorough_run(scx, cbr, m, postprocess_then_post_scan(scx, cbr), false);
}

// Everything the block pass needs before its first step: the positions (a resumed pass goes
// on where it stopped, if the medium still fits them), the progress, the reader, the
// modules' settings and prefilter, the spans file. 0, or the status the run is given up with
// (the progress and the reader are let go again).
int begin_block_pass(ScanContext *scx, Medium *m, bool resuming, int64_t size, int32_t unit) {
  CarveContext *cbr = scx->cbr;
  int64_t bytePos = 0;
  int64_t dataPos = 0;
  if (resuming) {
    // The saved positions must fit the medium as it is now: a resume never reads at a
    // position that the saved spans do not continue from.
    if (scx->startPos != m->start_pos || scx->stopPos != m->stop_pos || scx->bytePos < 0 ||
        scx->bytePos > size || scx->bytePos % unit != 0) {
      print_message("%s: saved position %lld does not fit %s", "start_scan",
                    static_cast<long long>(scx->bytePos), media_describe(m).c_str());
      return kVKStatusFailed;
    }
    bytePos = scx->bytePos;
    dataPos = scx->dataPos;
  }
  m->byte_pos = bytePos;
  m->data_pos = dataPos;
  be_set_summary(lstr("Scanned block $b of $B (phase $e of $E)."));
  be_progress_push(bytePos, size);
  be_set_label(lstr("Scanned $z of $Z. $R remaining."));
  be_set_end_block(static_cast<uint64_t>(size / unit));
  be_set_block(static_cast<uint64_t>(bytePos / unit));
  be_set_time_remaining(0);
  print_message("%s thorough scan for %s", resuming ? "Resuming" : "Starting",
                media_describe(m).c_str());

  if (setup_reader(m, true, nullptr) != 0) {
    print_message("start_scan: Can't create reader for device %s: %s", m->path.c_str(),
                  error_text().c_str());
    be_progress_pop();
    return kVKStatusCantOpen;
  }
  // The reader starts at the range's start: a resumed pass goes on where it stopped.
  if (bytePos > 0 && bytePos < size && media_seek(m, bytePos) != 0) {
    print_message("%s: Can't seek %s to %lld", "start_scan", m->path.c_str(),
                  static_cast<long long>(bytePos));
    media_detach_reader(m);
    be_progress_pop();
    return kVKStatusFailed;
  }
  m->byte_pos = bytePos;
  m->data_pos = dataPos;

  be_set_flag(kBeSuspendAllowed, true);
  be_set_flag(kBeFinishEarlyAllowed, true);
  set_now(scx->startTime);
  scx->startPos = m->start_pos;
  scx->stopPos = m->stop_pos;
  scx->state = kScanStateScanning;
  m->chunk_len = reader_max_request(m->rd);
  {
    // The host may be changing properties right now; the pass starts with a settled set.
    std::lock_guard<std::mutex> props(prefs_properties_mutex());
    fm_reload_all();
  }
  if (cbr == nullptr) {
    print_message("%s: %s has no carving state", "start_scan", scx->name.c_str());
    media_detach_reader(m);
    be_progress_pop();
    return kVKStatusFailed;
  }
  fm_build_preselect(&cbr->preselect_array);
  cbr->medium_size = static_cast<uint64_t>(size);
  if (carve_pass_begin(cbr, resuming) != 0) {
    print_message("%s: Can't open the spans of %s", "start_scan", scx->name.c_str());
    media_detach_reader(m);
    be_progress_pop();
    return kVKStatusFailed;
  }
  return 0;
}

// After the block pass (r: how it ended): a suspend keeps the spans, a failed write ends the
// run; else, unless the user aborted, the post-processing runs. A pass that lost its medium
// ends as stopped by the removal.
int after_block_pass(ScanContext *scx, CarveContext *cbr, int r, bool removed, bool *writeError) {
  if (suspend_is_suspending()) {
    scx->state = kScanStateSuspending;
    if (carve_pass_end(cbr, true) != 0) *writeError = true;
    return kVKStatusSuspended;
  }
  if (carve_pass_end(cbr, false) != 0 || r == kVKStatusWriteFailed || write_failed(cbr)) {
    if (r != kVKStatusWriteFailed) add_error(kErrScanWrite);
    *writeError = true;
    return kVKStatusWriteFailed;
  }
  be_set_flag(kBeFinishEarlyRequested, false);
  if (be_get_flag(kBeAbortRequested)) return r;
  be_next_phase();
  r = postprocess_then_post_scan(scx, cbr);
  if (removed && (r == 0 || r == kVKStatusPartlyUnreadable)) r = kVKStatusAbortedMediaRemoved;
  return r;
}

// A deep scan: the block pass over the medium, then the post-processing.
int thorough_scan(ScanContext *scx, Medium *m, bool resuming, bool *gone) {
  TraceScope channel("TS");
  error_clear();
  be_set_phases(3);
  if (resuming && scx->inPostprocess == 1) return resume_postprocessing(scx, m, gone);

  const int64_t size = media_size(m);
  const int32_t unit = scan_unit(m);
  const int refused = begin_block_pass(scx, m, resuming, size, unit);
  if (refused != 0) return abandon_run(scx, resuming, refused, gone);

  CarveContext *cbr = scx->cbr;
  bool removed = false;
  int r = block_loop(scx, m, cbr, size, unit, &removed);
  reader_stop(m->rd);
  be_progress_pop();
  be_set_flag(kBeFinishEarlyAllowed, false);
  // Where the pass stopped (post-processing moves the medium's position).
  keep_positions(scx, m);
  if (r == kVKStatusFailed) {
    carve_pass_end(cbr, resuming);
    media_detach_reader(m);
    return abandon_run(scx, resuming, kVKStatusFailed, gone);
  }
  bool writeError = false;
  r = after_block_pass(scx, cbr, r, removed, &writeError);
  return end_thorough_run(scx, cbr, m, r, writeError);
}

// The first file-system type (in type order) that recognises the medium, added to the scan.
ScanFs *find_file_system(ScanContext *scx, Medium *m) {
  for (const FsTypeOps *ops : fs_types()) {
    if (ops->recognise == nullptr) continue;
    auto *fs = new ScanFs();
    fs->type = ops->type;
    if (scan_ctx_add_fs(scx, fs) != 0) {
      delete fs;
      continue;
    }
    if (ops->recognise(scx, fs, m)) return fs;
    scan_ctx_remove_fs(scx, fs);
  }
  return nullptr;
}

int file_system_scan(ScanContext *scx, Medium *m, bool resuming, bool deletedFiles, bool *gone) {
  error_clear();
  ScanFs *fs = nullptr;
  if (deletedFiles && resuming) {
    for (ScanFs *f : scx->fsList) {
      if (f != scx->primaryFs) {
        fs = f;
        break;
      }
    }
  } else {
    if (deletedFiles) {
      print_message("Starting deleted scan for %s", m->path.c_str());
    } else {
      print_message("Starting quick scan for %s", media_describe(m).c_str());
    }
  }
  set_now(scx->startTime);
  scx->startPos = m->start_pos;
  scx->stopPos = m->stop_pos;
  scx->state = kScanStateScanning;
  if (fs == nullptr) fs = find_file_system(scx, m);
  const FsTypeOps *ops = fs != nullptr ? fs_type_ops(fs->type) : nullptr;
  auto run = ops == nullptr ? nullptr : deletedFiles ? ops->deleted_scan : ops->quick_scan;
  if (run == nullptr) {
    print_message("No good filesystem found on %s", media_describe(m).c_str());
    if (resuming) return abandon_run(scx, resuming, kVKStatusNoFileSystemFound, gone);
    finish_locked(scx, kVKStatusFailed);
    drop_scan(scx);
    *gone = true;
    return kVKStatusNoFileSystemFound;
  }
  if (!deletedFiles) be_set_phases(2);
  scx->scanType = deletedFiles ? kScanDeletedFilesScan : kScanQuickScan;
  int r = run(scx, fs, m);
  keep_positions(scx, m);
  return finish_run(scx, m, r, scan_write_error());
}

}  // namespace

int start_scan(ScanContext *scx) {
  if (scx == nullptr) return kVKStatusFailed;
  const bool resuming = suspend_is_resuming();
  be_set_flag(kBeAbortAllowed, true);
  scx->wasLive = true;
  // The modules' record of the scan lives in its carving state.
  FmScan none;
  FmScan *modules = scx->cbr != nullptr ? &scx->cbr->modules : &none;
  fm_attach_scan(modules, scx, scx->media, scx->cbr);
  scan_write_errors_clear();
  driver().unreadableBytes.store(0, std::memory_order_relaxed);
  scan_set_running(scx);
  Medium *m = scx->media;
  bool gone = false;
  if (m == nullptr || media_open(m) != 0) {
    add_error(kErrScanOpen);
    print_message("%s: Can't open %s", "start_scan", media_describe(m).c_str());
    int status = abandon_run(scx, resuming, kVKStatusCantOpen, &gone);
    fm_detach_scan(gone ? nullptr : modules);  // a scan gone took its record with it
    suspend_clear();
    scan_forget_running();
    return status;
  }
  int status;
  try {
    switch (scx->scanType) {
      case kScanQuickScan: status = file_system_scan(scx, m, resuming, false, &gone); break;
      case kScanDeletedFilesScan: status = file_system_scan(scx, m, resuming, true, &gone); break;
      default: status = thorough_scan(scx, m, resuming, &gone); break;
    }
  } catch (const std::bad_alloc &) {
    // A card's structures can ask for more memory than there is: the scan fails with a
    // message instead of taking the program down.
    print_message("%s: out of memory scanning %s", "start_scan", media_describe(m).c_str());
    add_error(kErrObjectAlloc);
    media_detach_reader(m);
    status = finish_run(scx, m, kVKStatusNoMemory, false);
  }
  // The modules forget the scan (it may be deleted next) and take up property changes that
  // arrived while it ran.
  fm_detach_scan(gone ? nullptr : modules);
  // An aborted scan is deleted here, and only here.
  if (status == kVKStatusAborted && !gone) drop_scan(scx);
  media_close(m);
  suspend_clear();
  scan_forget_running();
  return status;
}

namespace {

// Makes a new scan context; its primary file system carries the carving state.
ScanContext *new_scan_context(int32_t scanType, Medium *m, ScanWorkspace *ws) {
  return scan_ctx_new_scanning(scanType, m, ws);
}

}  // namespace

int scan_media(int32_t mediaId, int32_t scanType, const char *workspace) {
  Medium *m = media_by_id(mediaId);
  if (m == nullptr) {
    add_error(kErrNoMedium);
    print_message("%s: no medium with id %d", "scan_media", mediaId);
    return kVKStatusNoMedia;
  }
  ScanWorkspace *ws = workspace != nullptr ? workspace_for(workspace) : nullptr;
  ScanContext *scx = ws != nullptr ? new_scan_context(scanType, m, ws) : nullptr;
  if (scx == nullptr) {
    print_message("start_scan: can't allocate new ScanContext");
    scan_forget_running();
    return kVKStatusNoFreeSlot;
  }
  {
    auto claim = scan_claim();
    scan_set_running(scx);
  }
  if (suspend_set_context(&scx->suspendRecord, nullptr) != 0) {
    // Another run holds the suspend record: this scan never ran, so it leaves no slot.
    drop_scan(scx);
    return kVKStatusFailed;
  }
  return start_scan(scx);
}

namespace {
int resume_claimed(ScanContext *scx);
}  // namespace

int resume_scan(int64_t scanKey) {
  ScanContext *scx;
  {
    auto claim = scan_claim();
    scx = scan_ctx_by_key(static_cast<uint64_t>(scanKey));
    if (scx == nullptr) {
      print_message(" No scan found for keyref: %llx", static_cast<unsigned long long>(scanKey));
      return kVKStatusFailed;
    }
    // Taken for this run: the host cannot delete it from here on.
    scan_set_running(scx);
  }
  int status = resume_claimed(scx);
  // start_scan lets go itself; a resume that ended before it must too.
  if (scan_running() == scx) scan_forget_running();
  return status;
}

namespace {

int resume_claimed(ScanContext *scx) {
  // Only a suspended scan continues, and only on its own medium: resuming a finished scan
  // would parse its parsed spans again, and one on an ambiguous match could mix two cards.
  if (scx->state != kScanStateSuspended) {
    print_message("%s: %s is %s, not suspended", "resume_scan", scx->name.c_str(),
                  scan_ctx_state_log_name(scx->state));
    return kVKStatusFailed;
  }
  if (scx->readiness != kScanReady || scx->media == nullptr) {
    print_message("%s: %s is not ready (%s)", "resume_scan", scx->name.c_str(),
                  scan_ctx_readiness_log_name(scx->readiness));
    return scx->media == nullptr ? kVKStatusNoMedia : kVKStatusFailed;
  }
  if (scx->needInit) {
    print_message("Initializing scan with archive from %s", scx->directory.c_str());
    int st = 0;
    ArchivePtr archive(archive_open_in(scx->directory.c_str(), "context", ARCHIVE_READ, &st));
    if (!archive) {
      print_message("Can't create archive");
      add_error(kErrResumeArchive);
      scx->readiness = kScanBad;
      return kVKStatusFailed;
    }
    // The found file systems are read again from the archive. A failure leaves the files and
    // the archive as they are: the scan is not recorded again.
    while (!scx->fsList.empty()) scan_ctx_remove_fs(scx, scx->fsList.back());
    scx->fsIndexUsed.fill(false);
    int status = scan_ctx_init_with_archive(scx, archive.get());
    if (status != 0) {
      print_message("resume_scan: Can't init with archive");
      add_error(kErrResumeInit);
      scx->readiness = status == kVKStatusArchiveTooOld || status == kVKStatusArchiveTooNew ? kScanIncompatible : kScanBad;
      return status;
    }
  }
  int busy = suspend_set_context(&scx->suspendRecord, scx->name.c_str());
  if (busy != 0) return busy;
  if (suspend_resume() != 0) {
    suspend_clear();
    return kVKStatusSuspendBusy;
  }
  return start_scan(scx);
}

}  // namespace

bool scan_note_device_removed(const char *path) {
  std::lock_guard<std::mutex> g(driver().removedMutex);
  ScanContext *scx = scan_running();
  if (scx == nullptr || path == nullptr || scx->media == nullptr ||
      strcasecmp(scx->media->path.c_str(), path) != 0) {
    return false;
  }
  if (be_get_flag(kBeSuspendAllowed)) {
    be_request_suspend();
  } else {
    be_request_abort();
  }
  scx->removedDevices.emplace_back(path);
  return true;
}

