// The engine's card maintenance: the card test and the format behind the command thread's
// handlers. The disk is resolved and checked here (the host's filter, the confirmed size),
// the work itself is the maintenance module's; progress goes to the engine's progress record.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "foundation/belog.h"
#include "foundation/cx_format.h"
#include "foundation/fileobj.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "maintenance/clone.h"
#include "maintenance/format.h"
#include "maintenance/target.h"
#include "platform/linux/disks.h"
#include "modules/props.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"

namespace {

// The progress of one operation: one record per phase, the rate estimate of its position.
class MaintProgress {
 public:
  // Popping in the destructor means a phase still open when the object goes out of scope is
  // removed from the progress stack; after an explicit end() the guard in end() turns this second
  // call into nothing.
  ~MaintProgress() { end(); }
  // Ends the previous phase first, so this object has at most one record on the progress stack at
  // a time; the rate estimator restarts so one phase's speed does not set the next phase's
  // remaining time.
  void phase(const char *title, bool determinate) {
    end();
    be_progress_push(0, determinate ? 0 : -1);
    pushed_ = true;
    be_set_label(lstr(title));
    rate_estimator_init(&rate_);
  }
  bool step(uint64_t done, uint64_t total) {
    // Checked before anything is updated: a false return is how the maintenance module learns to
    // stop, and the display keeps the last figures it was given.
    if (be_get_flag(kBeAbortRequested)) return false;
    be_set_progress2(static_cast<int64_t>(done), static_cast<int64_t>(total));
    be_set_block(done);
    be_set_end_block(total);
    be_set_time_remaining(rate_estimate(&rate_, done, total));
    return true;
  }
  // Pops only when a record was pushed, so two calls pop once.
  void end() {
    if (pushed_) be_progress_pop();
    pushed_ = false;
  }
  // The lambdas capture this, so the returned callbacks must not outlive the object; vk_media_test
  // and vk_media_format keep it alive for the whole maintenance call. stoppable lets the module
  // itself switch kBeAbortAllowed on and off during the work.
  MaintCallbacks callbacks() {
    MaintCallbacks cb;
    cb.phase = [this](const char *title, bool determinate) { phase(title, determinate); };
    cb.progress = [this](uint64_t done, uint64_t total) { return step(done, total); };
    cb.stopRequested = [] { return be_get_flag(kBeAbortRequested); };
    cb.stoppable = [](bool on) { be_set_flag(kBeAbortAllowed, on); };
    return cb;
  }

 private:
  // True while this object's phase record is on the progress stack.
  bool pushed_ = false;
  RateEstimator rate_{};
};

// The disk behind a medium, checked for the operation. 0, -7 or -1 (with the reason).
int resolve(VKEngine *e, int32_t mediaId, MaintTarget *target, std::string *why) {
  std::shared_ptr<VK::Disk> disk = vk_find_disk(e, mediaId);
  if (disk == nullptr) {
    *why = cx_format("No medium with id %d.", mediaId);
    return kVKStatusNoMedia;
  }
  // The host's filter is asked only when callbacks are set; a disk it ignores is refused with -1,
  // not -7.
  if (e->callbacks != nullptr && e->callbacks->ignoresDisk(*disk)) {
    *why = cx_format("%s is not offered as a card here.", disk->devicePath.c_str());
    return kVKStatusFailed;
  }
  // The policy is given the root folder and the engine's workspace, workspace parent and home
  // folders; whatever maint_resolve rejects comes back as -1 with its reason in why.
  MaintPolicy policy = maint_default_policy({"/", e->workspaceDir, e->workspaceParentDir, e->homeDir});
  if (maint_resolve(vk_disk_roots(), disk->devicePath, policy, target, why) != 0) return kVKStatusFailed;
  // A whole disk must still be the size the user saw when choosing it.
  if (!target->fromPartition && disk->startPos == 0 && disk->size > 0 &&
      disk->size != target->identity.size) {
    *why = cx_format("%s changed since it was chosen (%lld bytes, now %lld).", target->path.c_str(),
                     static_cast<long long>(disk->size), static_cast<long long>(target->identity.size));
    // Example: a disk chosen at 32000000000 bytes that now resolves to 31900000000 is refused.
    // Partitions, disks with a nonzero start and disks of unknown size skip this check.
    return kVKStatusFailed;
  }
  if (target->fromPartition) {
    print_message("The medium %s is a partition; the whole disk %s (%s) is used", disk->devicePath.c_str(),
                  target->path.c_str(), target->displayName.c_str());
  }
  return 0;
}

// The figures of the running or last clone, for the host's polling thread.
std::mutex g_cloneMutex;
// Last figures published by publish_clone; they stay after the clone ends so the host can still
// read the final state.
VKCloneProgress g_clone;
// Stays false until the first publish, so VKEngineGetCloneProgress reports that no clone has run
// yet.
bool g_cloneRan = false;

// Called with running true from each progress callback and once with false after clone_run
// returns, whatever its status.
void publish_clone(const CloneFigures &f, bool running) {
  std::lock_guard<std::mutex> lock(g_cloneMutex);
  g_cloneRan = true;
  g_clone.size = f.size;
  g_clone.saved = f.saved;
  g_clone.bad = f.bad;
  g_clone.pending = f.pending;
  g_clone.badAreas = f.badAreas;
  g_clone.pass = f.pass;
  g_clone.rate = f.rate;
  g_clone.secondsLeft = f.secondsLeft;
  g_clone.reads = f.reads;
  g_clone.failedReads = f.failedReads;
  g_clone.slowReads = f.slowReads;
  g_clone.slowCard = f.slowCard;
  g_clone.directReads = f.directReads;
  g_clone.resumed = f.resumed;
  g_clone.running = running;
}

const char *pass_name(int pass) {
  // Passes up to 3 (including 0 or negative values) read "copying", pass 4 "trimming", any higher
  // pass "scraping".
  return pass <= 3 ? "copying" : pass == 4 ? "trimming" : "scraping";
}

// The path a clone reads for a medium: a card file or a device. A partition of a card is
// saved with its whole card (the map and the image then hold every partition). Null with the
// reason for what cannot be cloned.
bool clone_source_path(VKEngine *e, const VK::Disk &disk, std::string *path, std::string *why) {
  {
    // mediaMutex is held while diskImages is read; a medium whose file path equals a registered
    // image is refused, since the image can be scanned as it is.
    std::lock_guard<std::mutex> lock(e->mediaMutex);
    for (const std::string &image : e->diskImages) {
      if (disk.hasFilePath() && image == disk.filePath.utf8()) {
        *why = cx_format("%s is a disk image file already; scan it directly", image.c_str());
        return false;
      }
    }
  }
  *path = disk.devicePath;
  if (path->empty()) {
    *why = "the medium has no path to read";
    return false;
  }
  return true;
}

// The clone's settings from the engine's properties.
void clone_settings(CloneRequest *r) {
  std::lock_guard<std::mutex> lock(prefs_properties_mutex());
  PropNode *root = prop_root();
  // A stored strategy outside kCloneStraight..kCloneSegment falls back to kCloneStraight, so only
  // values in that range reach the kStrategyNames lookup in vk_media_clone_to_file.
  int64_t strategy = prop_get_int(root, PK_CLONE_STRATEGY, kCloneStraight, 0);
  r->strategy = strategy >= kCloneStraight && strategy <= kCloneSegment ? static_cast<int>(strategy) : kCloneStraight;
  if (prop_slow_detection_enabled()) {
    int64_t ms = prop_get_int(root, PK_SLOW_DURATION_MS, 1000, 0);
    // A zero or negative duration leaves the request's own slowMs; larger values are capped, e.g.
    // 900000 becomes 600000.
    if (ms > 0) r->slowMs = static_cast<int>(std::min<int64_t>(ms, 600000));
    // Clamped to 1..100, so a stored 0 becomes 1 and 500 becomes 100.
    r->slowWarnCount = static_cast<int>(std::clamp<int64_t>(prop_get_int(root, PK_SLOW_READ_SUPPRESS_COUNT, 1, 0), 1, 100));
  }
}

}  // namespace

int vk_media_clone_to_file(VKEngine *e, int32_t mediaId, const std::string &image, const std::string &map,
                           VKCloneProgress *out, std::string *message) {
  std::shared_ptr<VK::Disk> disk = vk_find_disk(e, mediaId);
  if (disk == nullptr) {
    *message = cx_format("No medium with id %d.", mediaId);
    return kVKStatusNoMedia;
  }
  CloneRequest request;
  // Fills request.source with the device path, or refuses a medium that is already a registered
  // image file.
  if (!clone_source_path(e, *disk, &request.source, message)) return kVKStatusFailed;
  // The image may not lie on the card it saves (nor on any partition of it).
  if (!disk->hasFilePath() && medium_holds_path(vk_disk_roots(), request.source, image)) {
    *message = cx_format("the image %s would be written onto the card being saved (%s); choose a folder on "
                         "another disk", image.c_str(), request.source.c_str());
    return kVKStatusFailed;
  }
  request.image = image;
  request.map = map;
  clone_settings(&request);
  static const char *const kStrategyNames[] = {"straight", "reverse", "bisect", "segment"};
  print_message("Clone %s into %s (%s copy)", request.source.c_str(), image.c_str(), kStrategyNames[request.strategy]);
  // A disk of unknown size gets a total of 1 so the progress range is never empty.
  ProgressScope scope(0, disk->size > 0 ? disk->size : 1);
  be_set_label(lstr("Saving the card image"));
  CloneCallbacks cb;
  cb.stop = [] { return be_get_flag(kBeAbortRequested); };
  cb.progress = [](const CloneFigures &f) {
    publish_clone(f, true);
    // Progress counts every byte no longer pending; e.g. size 1000 with 250 pending shows 750 of
    // 1000.
    be_set_progress2(f.size - f.pending, f.size > 0 ? f.size : 1);
    be_set_time_remaining(f.secondsLeft);
    be_printf_label("Saving the card image, pass %d (%s): %s saved, %s bad in %lld areas", f.pass, pass_name(f.pass),
                      cx_format_byte_count(static_cast<uint64_t>(f.saved)).c_str(),
                      cx_format_byte_count(static_cast<uint64_t>(f.bad)).c_str(),
                      static_cast<long long>(f.badAreas));
  };
  CloneFigures figures;
  int status = clone_run(request, cb, &figures, message);
  // The final figures are published with running false even after a failure, and out is copied
  // from g_clone under the lock so it matches what a polling host sees.
  publish_clone(figures, false);
  if (out != nullptr) {
    std::lock_guard<std::mutex> lock(g_cloneMutex);
    *out = g_clone;
  }
  return status;
}

// Loads the map that clone_default_map puts beside the image and turns its unreadable areas into
// file faults, so reads of those areas of the image report them instead of returning bytes that
// were never read from the card.
void vk_apply_image_map(const std::string &imagePath) {
  CloneMap map;
  std::string why;
  const std::string mapPath = clone_default_map(imagePath);
  int status = clone_map_load(mapPath, &map, &why);
  std::error_code ec;
  const auto size = std::filesystem::file_size(imagePath, ec);
  static std::mutex mapped_mutex;
  // Shared by every call and guarded by mapped_mutex; it records which images currently have
  // faults set from a map.
  static std::set<std::string> mapped;  // the images whose areas came from their maps
  std::lock_guard<std::mutex> lock(mapped_mutex);
  // A failed load, an unreadable file size or a size mismatch (map of 1024 bytes against a
  // 2048-byte file) means the image is read without faults.
  if (status != 0 || ec || map.size != static_cast<int64_t>(size)) {
    if (status == kVKStatusFailed) print_message("Card file %s: %s; the image is read as it is", imagePath.c_str(), why.c_str());
    // Faults are cleared only for an image that had them set from a map before; other images are
    // left untouched.
    if (mapped.erase(imagePath) != 0) file_set_faults(imagePath, {});
    return;
  }
  mapped.insert(imagePath);
  std::vector<FileFaultArea> areas;
  int64_t bytes = 0;
  for (const CloneArea &a : clone_map_unreadable(map)) {
    areas.push_back({a.pos, a.size, true, 0});
    bytes += a.size;
  }
  if (!areas.empty()) {
    print_message("Card file %s: its map %s says %lld bytes in %zu areas were not read from the card", imagePath.c_str(),
                  mapPath.c_str(), static_cast<long long>(bytes), areas.size());
  }
  // Called even with an empty list, so a map without unreadable areas replaces any faults set
  // earlier for this image.
  file_set_faults(imagePath, std::move(areas));
}

bool VKEngineGetCloneProgress(VKEngine *engine, VKCloneProgress *out) {
  // The output is filled whenever both arguments are non-null; the return value says whether any
  // clone has published figures.
  if (engine == nullptr || out == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_cloneMutex);
  *out = g_clone;
  return g_cloneRan;
}

namespace {

CXObject *qualification(VKEngine *engine, const VK::Disk &disk, const std::string &image,
                        const std::string &map, bool asDestination) {
  CXObject *result = vk_userinfo_create();
  if (asDestination) {
    // Copying onto a card is never supported, so a destination gets this answer before anything is
    // checked.
    vk_userinfo_set_int(result, "Supported", 0);
    vk_userinfo_set_string(result, kVKKeyErrorMessage,
                           "A card is not copied onto another card; save it into an image file instead.");
    return result;
  }
  std::string path, why;
  CloneQualification q;
  if (!clone_source_path(engine, disk, &path, &why) || clone_qualify(path, image, map, &q) != 0) {
    // The source-path reason is preferred; when it is empty the message is the qualification's
    // problem text.
    vk_userinfo_set_string(result, kVKKeyErrorMessage, why.empty() ? q.problem.c_str() : why.c_str());
    vk_userinfo_set_int(result, "Supported", 0);
    return result;
  }
  vk_userinfo_set_int(result, "Supported", 1);
  vk_userinfo_set_int(result, "Size", q.size, true);
  vk_userinfo_set_int(result, "SectorSize", q.sectorSize);
  vk_userinfo_set_int(result, "DirectReads", q.directReads ? 1 : 0);
  vk_userinfo_set_int(result, "BlockDevice", q.blockDevice ? 1 : 0);
  // The free space and map figures apply only to a given image path;
  // VKEngineCopyDiskCloneQualification passes an empty one, so it gets only the card's figures.
  if (!image.empty()) {
    vk_userinfo_set_int(result, "FreeBytes", q.freeBytes, true);
    vk_userinfo_set_int(result, "MapExists", q.mapExists ? 1 : 0);
    vk_userinfo_set_int(result, "SavedBytes", q.savedBytes, true);
    vk_userinfo_set_int(result, "NeededBytes", q.neededBytes, true);
    // A problem can be reported while Supported stays 1.
    if (!q.problem.empty()) vk_userinfo_set_string(result, kVKKeyErrorMessage, q.problem.c_str());
  }
  return result;
}

}  // namespace

CXObject *VKEngineCopyDiskCloneQualification(VKEngine *engine, const VK::Disk &disk, bool destination) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCopyDiskCloneQualification");
  CXObject *result = qualification(engine, disk, std::string(), std::string(), destination);
  int64_t supported = 0;
  vk_userinfo_get_int(result, "Supported", &supported);
  // The bracket's status follows the Supported answer: OK when supported, failed otherwise.
  cmd.close(supported != 0 ? kVKStatusOK : kVKStatusFailed);
  return result;
}

CXObject *VKEngineCopyCloneQualificationToFile(VKEngine *engine, const VK::Disk &disk,
                                               const CX::String &imagePath, const CX::String &mapPath) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCopyCloneQualificationToFile");
  CXObject *result = qualification(engine, disk, imagePath.utf8(), mapPath.utf8(), false);
  int64_t supported = 0;
  vk_userinfo_get_int(result, "Supported", &supported);
  cmd.close(supported != 0 ? kVKStatusOK : kVKStatusFailed);
  return result;
}

int vk_media_test(VKEngine *e, int32_t mediaId, std::string *message, uint64_t *badBlocks) {
  *badBlocks = 0;
  MaintTarget target;
  std::string why;
  int status = resolve(e, mediaId, &target, &why);
  if (status != 0) {
    print_message("Media test: %s", why.c_str());
    *message = why;
    return status;
  }
  print_message("Testing %s (%s, %lld bytes)", target.path.c_str(), target.displayName.c_str(),
                static_cast<long long>(target.identity.size));
  MaintProgress progress;
  VerifyCounters counters;
  status = maint_test(vk_disk_roots(), target, progress.callbacks(), &counters);
  // Ends the phase before logging so the progress stack is back to its earlier depth while the
  // results are written.
  progress.end();
  if (status == 0) {
    // A status of 0 counts as success even with bad or spared blocks; those counts are only
    // logged, and the bad count is returned.
    if (counters.bad != 0 || counters.spared != 0) {
      print_message("Test succeeded but blksBad=%llu, blksSpared=%llu",
                    static_cast<unsigned long long>(counters.bad),
                    static_cast<unsigned long long>(counters.spared));
    } else {
      print_message("Test succeeded with no bad blocks");
    }
  } else if (status == kVKStatusAborted) {
    print_message("Test aborted after %llu blocks, %llu bad", static_cast<unsigned long long>(counters.tested),
                  static_cast<unsigned long long>(counters.bad));
  } else {
    print_message("Test failed with status: %d", status);
    if (!counters.message.empty()) print_message("%s", counters.message.c_str());
  }
  *message = counters.message;
  *badBlocks = counters.bad;
  return status;
}

int vk_media_format(VKEngine *e, int32_t mediaId, bool mbr, int fsCode, const std::string &label,
                    bool secure, std::string *output) {
  std::string why;
  // The label and the file system are checked before anything is looked up or touched.
  if (format_check_label(fsCode, label, &why) != 0) {
    print_message("vk_media_format: %s", why.c_str());
    *output = why;
    return kVKStatusFailed;
  }
  MaintTarget target;
  int status = resolve(e, mediaId, &target, &why);
  if (status != 0) {
    print_message("Partition and format: %s", why.c_str());
    *output = why;
    return status;
  }
  print_message("Formatting %s (%s, %lld bytes) as %s, %s%s", target.path.c_str(), target.displayName.c_str(),
                static_cast<long long>(target.identity.size),
                fsCode == kFormatFat32 ? "FAT32" : fsCode == kFormatExfat ? "exFAT" : "NTFS",
                mbr ? "MBR" : "GPT", secure ? ", secure" : "");
  MaintProgress progress;
  FormatRequest request;
  request.fsCode = fsCode;
  request.mbr = mbr;
  request.label = label;
  request.secure = secure;
  // Output receives the format's text, which the handler hands to the host as its error message
  // when it is not empty.
  status = maint_format(vk_disk_roots(), target, request, progress.callbacks(), output);
  progress.end();
  print_message("Partition and format of %s ended with status %d", target.path.c_str(), status);
  return status;
}
