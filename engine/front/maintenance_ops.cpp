// The engine's card maintenance: the card test and the format behind the command thread's
// handlers. The disk is resolved and checked here (the host's filter, the confirmed size),
// the work itself is the maintenance module's; progress goes to the engine's progress record.
#include <string>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "maintenance/format.h"
#include "maintenance/target.h"

namespace {

// The progress of one operation: one record per phase, the rate estimate of its position.
class MaintProgress {
 public:
  ~MaintProgress() { end(); }
  void phase(const char *title, bool determinate) {
    end();
    be_progress_push(0, determinate ? 0 : -1);
    pushed_ = true;
    be_set_label(lstr(title));
    rate_estimator_init(&rate_);
  }
  bool step(uint64_t done, uint64_t total) {
    if (be_get_flag(kBeAbortRequested)) return false;
    be_set_progress2(static_cast<int64_t>(done), static_cast<int64_t>(total));
    be_set_block(done);
    be_set_end_block(total);
    be_set_time_remaining(rate_estimate(&rate_, done, total));
    return true;
  }
  void end() {
    if (pushed_) be_progress_pop();
    pushed_ = false;
  }
  MaintCallbacks callbacks() {
    MaintCallbacks cb;
    cb.phase = [this](const char *title, bool determinate) { phase(title, determinate); };
    cb.progress = [this](uint64_t done, uint64_t total) { return step(done, total); };
    cb.stopRequested = [] { return be_get_flag(kBeAbortRequested); };
    return cb;
  }

 private:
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
  if (e->callbacks != nullptr && e->callbacks->ignoresDisk(*disk)) {
    *why = cx_format("%s is not offered as a card here.", disk->devicePath.c_str());
    return kVKStatusFailed;
  }
  MaintPolicy policy = maint_default_policy({"/", e->workspaceDir, e->workspaceParentDir, e->homeDir});
  if (maint_resolve(vk_disk_roots(), disk->devicePath, policy, target, why) != 0) return kVKStatusFailed;
  // A whole disk must still be the size the user saw when choosing it.
  if (!target->fromPartition && disk->startPos == 0 && disk->size > 0 &&
      disk->size != target->identity.size) {
    *why = cx_format("%s changed since it was chosen (%lld bytes, now %lld).", target->path.c_str(),
                     static_cast<long long>(disk->size), static_cast<long long>(target->identity.size));
    return kVKStatusFailed;
  }
  if (target->fromPartition) {
    print_message("The medium %s is a partition; the whole disk %s (%s) is used", disk->devicePath.c_str(),
                  target->path.c_str(), target->displayName.c_str());
  }
  return 0;
}

}  // namespace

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
  progress.end();
  if (status == 0) {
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
    print_message("VK::partitionAndFormatMedia: %s", why.c_str());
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
  status = maint_format(vk_disk_roots(), target, request, progress.callbacks(), output);
  progress.end();
  print_message("Partition and format of %s ended with status %d", target.path.c_str(), status);
  return status;
}
