// The handlers of the long operations, run one at a time on the command thread.
//
// Every handler runs the same frame: engine state, start announcement, FE CMD bracket around
// the work, state idle, end announcement (the clone, format and test handlers open the bracket
// first). The accumulator of error codes is cleared before a handler starts, so the text logged
// at its exit is its own.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "catalog/found_fs.h"
#include "catalog/recover.h"
#include "foundation/belog.h"
#include "foundation/bytestream.h"
#include "foundation/cx_printf.h"
#include "front/engine_internal.h"
#include "media/media.h"
#include "scan/driver.h"
#include "scan/reattach.h"
#include "scan/scan_ctx.h"

namespace {

// ---- Messages --------------------------------------------------------------------------------

void post_status(const char *name, int status) {
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  VKEnginePostNotification(VKEngineGetNotificationCenter(), name, info);
  cx_release(info);
}

void post_plain(const char *name) {
  VKEnginePostNotification(VKEngineGetNotificationCenter(), name, nullptr);
}

// Reads an argument; a missing one or one with another tag keeps the default.
int32_t arg_i32(CXObject *m, int32_t fallback = -1) {
  int64_t v = 0;
  return bs_get_signed(m, BS_I32, &v) ? static_cast<int32_t>(v) : fallback;
}
int64_t arg_i64(CXObject *m) {
  int64_t v = 0;
  return bs_get_signed(m, BS_I64, &v) ? v : -1;
}
uint64_t arg_unsigned(CXObject *m, int tag) {
  uint64_t v = 0;
  return bs_get_unsigned(m, tag, &v) ? v : 0;
}
std::string arg_string(CXObject *m) {
  const char *text = nullptr;
  return bs_get_string(m, &text) && text != nullptr ? std::string(text) : std::string();
}


// ---- Handlers --------------------------------------------------------------------------------

// A recovery never writes onto the medium it reads: the destination is refused before anything
// is written when it lies on that medium (or inside an image file's path).
bool recover_destination_ok(ScanContext *scx, const std::string &folder) {
  if (scx == nullptr || scx->media == nullptr) return true;  // the recovery itself reports it
  const std::string &medium = scx->media->path;
  if (medium.empty()) return true;
  bool onMedium = medium_holds_path(vk_disk_roots(), medium, folder) ||
                  folder == medium || folder.rfind(medium + "/", 0) == 0;
  if (onMedium) {
    print_message("Recovery refused: the destination \"%s\" lies on the medium being recovered (%s)",
                  folder.c_str(), medium.c_str());
    add_error(kErrUnavailable);
  }
  return !onMedium;
}

// Keeps the outcomes of the recovery that ends for VKEngineCopyRecoverOutcomes.
void keep_outcomes(VKEngine *e) {
  std::vector<VKRecoverOutcome> kept;
  for (const RecoverOutcome &o : recover_outcomes()) {
    VKRecoverOutcome v;
    v.key = o.key;
    v.path = o.path;
    v.file = o.file;
    v.status = o.status;
    v.size = o.size;
    v.written = o.written;
    v.unreadable = o.unreadable;
    kept.push_back(std::move(v));
  }
  std::lock_guard<std::mutex> lock(e->recoverMutex);
  e->recoverOutcomes = std::move(kept);
}

// The counts of a recovery's end that its outcomes give (recover_outcomes).
void set_outcome_counts(CXObject *info, int64_t notRecovered) {
  const RecoverTally tally = recover_tally();
  vk_userinfo_set_int(info, kVKKeyRecoverNumNotRecovered, notRecovered, true);
  vk_userinfo_set_int(info, kVKKeyRecoverNumCutShort, tally.cutShort, true);
  vk_userinfo_set_int(info, kVKKeyRecoverNumPartlyUnreadable, tally.partlyUnreadable, true);
}

// The device thread turns an abort caused by this medium's removal into -30.
void set_recover_source(VKEngine *e, const ScanContext *scx) {
  std::lock_guard<std::mutex> lock(e->recoverMutex);
  e->recoverSource = scx != nullptr && scx->media != nullptr ? scx->media->path : std::string();
}

void handle_reload(VKEngine *e) {
  be_set_engine_state(kBeStateReloadingMedia);
  e->callbacks->mediaListWillReload();
  FeCmdBracket cmd(e, "VKEngineAsyncReloadMediaList");
  int status = vk_media_reload(e);
  cmd.close(status);
  be_set_engine_state(kBeStateIdle);
  e->callbacks->mediaListDidReload();
}

void handle_scan(VKEngine *e, CXObject *m, bool resume) {
  int32_t mediaId = -1;
  int32_t scanType = -1;
  int64_t scanKey = -1;
  if (resume) {
    scanKey = arg_i64(m);
  } else {
    mediaId = arg_i32(m);
    scanType = arg_i32(m);
  }
  be_set_engine_state(kBeStateScanning);
  be_set_flag(kBeAbortAllowed, true);
  post_plain(kVKEngineScanWillStart);
  FeCmdBracket cmd(e, resume ? "VKEngineAsyncResumeScan" : "VKEngineAsyncMediaScan");
  int status = kVKStatusNoMemory;
  try {
    status = resume ? resume_scan(scanKey) : scan_media(mediaId, scanType, e->workspaceDir.c_str());
  } catch (const std::bad_alloc &) {
    // The host still hears that the scan stopped, with the status.
    print_message("%s: out of memory", resume ? "VKEngineAsyncResumeScan" : "VKEngineAsyncMediaScan");
  }
  cmd.close(status);
  be_set_flag(kBeAbortAllowed, false);
  be_set_engine_state(kBeStateIdle);
  // A partly unreadable card says how much of it was lost.
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  vk_userinfo_set_int(info, kVKKeyUnreadableBytes, scan_unreadable_bytes(), true);
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineScanDidStop, info);
  cx_release(info);
}

void handle_tree_info(VKEngine *e, CXObject *m) {
  int64_t key = arg_i64(m);
  be_set_engine_state(kBeStateLoadingTreeInfo);
  e->callbacks->treeInfoWillLoad();
  FeCmdBracket cmd(e, "VKEngineAsyncLoadTreeInfo");
  TreeInfo info{};
  print_message("Gathering tree info for keyref %llx", static_cast<unsigned long long>(key));
  ScanContext *scx = scan_ctx_by_key(static_cast<uint64_t>(key));
  int status = kVKStatusFailed;
  if (scx != nullptr) {
    found_fs_refresh_scan(scx);
    status = scan_ctx_tree_info(scx, &info);
  }
  if (status != 0) {
    add_error(kErrTreeInfo);
    print_message("Gathering tree info failed: %s", error_text().c_str());
  }
  cmd.close(status);
  be_set_engine_state(kBeStateIdle);
  e->callbacks->treeInfoDidLoad(status, &info);
}

void handle_recover_marked(VKEngine *e, CXObject *m) {
  int64_t key = arg_i64(m);
  std::string folder = arg_string(m);
  be_set_engine_state(kBeStateRecovering);
  be_set_flag(kBeAbortAllowed, true);
  post_plain(kVKEngineRecoverWillStart);
  FeCmdBracket cmd(e, "VKEngineAsyncRecoverMarked");
  e->sourceRemoved = false;
  int status;
  FoundFsCounts counts;
  int64_t selected = 0;
  recover_session_begin();
  ScanContext *scx = scan_ctx_by_key(static_cast<uint64_t>(key));
  if (folder.empty()) {
    // An empty destination would put the files into the working directory.
    print_message("Recover marked: no destination folder");
    status = kVKStatusFailed;
  } else if (scx == nullptr) {
    print_message("Recover marked %llx: no scan with that key",
                  static_cast<unsigned long long>(key));
    status = kVKStatusFailed;
  } else if (!scan_ctx_check_attached(scx)) {
    print_message("Recover marked %llx: the scan is not Ready (its medium is absent or ambiguous)",
                  static_cast<unsigned long long>(key));
    status = kVKStatusNoMedia;
  } else if (!recover_destination_ok(scx, folder)) {
    status = kVKStatusFailed;
  } else {
    set_recover_source(e, scx);
    found_fs_refresh_scan(scx);
    status = recover_marked(scx, folder, &counts, &selected);
  }
  if (status == kVKStatusAborted && e->sourceRemoved) status = kVKStatusAbortedMediaRemoved;
  e->sourceRemoved = false;
  {
    std::lock_guard<std::mutex> lock(e->recoverMutex);
    e->recoverSource.clear();
  }
  keep_outcomes(e);
  cmd.close(status);
  be_set_flag(kBeAbortAllowed, false);
  be_set_engine_state(kBeStateIdle);
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  vk_userinfo_set_int(info, kVKKeyRecoverNumFiles, counts.files, true);
  vk_userinfo_set_int(info, kVKKeyRecoverNumFolders, counts.folders, true);
  vk_userinfo_set_int(info, kVKKeyRecoverNumBytes, counts.bytes, true);
  set_outcome_counts(info, std::max<int64_t>(selected - counts.files, 0));
  if (status != 0 && !recover_failure_text().empty()) {
    vk_userinfo_set_string(info, kVKKeyErrorMessage, recover_failure_text().c_str());
  }
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish, info);
  cx_release(info);
}

void handle_recover_node(VKEngine *e, CXObject *m, bool preview) {
  int64_t key = arg_i64(m);
  std::string folder = preview ? std::string() : arg_string(m);
  be_set_engine_state(kBeStateRecovering);
  be_set_flag(kBeAbortAllowed, true);
  post_plain(kVKEngineRecoverWillStart);
  FeCmdBracket cmd(e, "VKEngineAsyncRecoverNode_");
  e->sourceRemoved = false;
  int status;
  std::string filePath;
  FoundFsCounts counts;
  int64_t files = 0;  // the files the node stands for
  recover_session_begin();
  if (preview) {
    folder = vk_preview_folder(e);
    vk_make_folder(folder);
    vk_clear_directory(folder);
  }
  FoundFsContext *ctx = found_fs_by_key(static_cast<uint64_t>(key));
  if (folder.empty()) {
    print_message("Recover node: no destination folder");
    status = kVKStatusFailed;
  } else if (ctx == nullptr) {
    add_error(kErrRecoverNoContext);
    print_message("Recovery failed: %s", error_text().c_str());
    print_message("Recover node %llx: no found file system with that key",
                  static_cast<unsigned long long>(key));
    status = kVKStatusNoFileSystem;
  } else if (!scan_ctx_check_attached(ctx->scx)) {
    print_message("Recover node %llx: the scan is not Ready (its medium is absent or ambiguous)",
                  static_cast<unsigned long long>(key));
    status = kVKStatusNoMedia;
  } else if (!recover_destination_ok(ctx->scx, folder)) {
    status = kVKStatusFailed;
  } else {
    set_recover_source(e, ctx->scx);
    found_fs_refresh_scan(ctx->scx);
    VK::NodeInfo info{};
    const int64_t id = vk_key_node(static_cast<uint64_t>(key)) == kVKKeyLowAllNodes
                           ? ctx->id_root
                           : static_cast<int64_t>(vk_key_node(static_cast<uint64_t>(key)));
    if (found_fs_node_info(ctx, id, &info) == 0 && (info.flags & VK::kVKNodeFolder) == 0) files = 1;
    // A file of the card goes where a recovery of the marked files puts it: below
    // "Found Files (LABEL)/<its folders>" or "Reconstructed Files/<its kind>"; a preview
    // straight into the preview folder.
    status = recover_node(static_cast<uint64_t>(key), folder, &filePath, &counts, !preview);
  }
  if (status == kVKStatusAborted && e->sourceRemoved) status = kVKStatusAbortedMediaRemoved;
  e->sourceRemoved = false;
  set_recover_source(e, nullptr);
  if (!preview) keep_outcomes(e);
  cmd.close(status);
  be_set_flag(kBeAbortAllowed, false);
  be_set_engine_state(kBeStateIdle);
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  // A file kept with unreadable parts (-34) or cut at the medium's end (-18) is there too.
  if (!filePath.empty()) vk_userinfo_set_string(info, kVKKeyFilePath, filePath.c_str());
  vk_userinfo_set_int(info, kVKKeyIsPreview, preview ? 1 : 0);
  // A recovery (not a preview) says what it made, as a recovery of the marked files does.
  if (!preview) {
    vk_userinfo_set_int(info, kVKKeyRecoverNumFiles, counts.files, true);
    vk_userinfo_set_int(info, kVKKeyRecoverNumFolders, counts.folders, true);
    vk_userinfo_set_int(info, kVKKeyRecoverNumBytes, counts.bytes, true);
    set_outcome_counts(info, std::max<int64_t>(files - counts.files, recover_tally().failed));
    if (status != 0 && !recover_failure_text().empty()) {
      vk_userinfo_set_string(info, kVKKeyErrorMessage, recover_failure_text().c_str());
    }
  }
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish, info);
  cx_release(info);
}

// The closing log line of a clone. An image saved with areas the card would not give up is
// kept and counts as done, as its notification says; only a clone that saved nothing usable
// is a failure.
std::string clone_end_text(int status) {
  switch (status) {
    case 0: return "completed successfully";
    case kVKStatusPartlyUnreadable: return "completed; areas of the card that could not be read are missing from the image";
    case kVKStatusAborted: return "stopped; run it again with the same map to go on";
    default: return cx_format("failed (%d)", status);
  }
}

void handle_clone(VKEngine *e, CXObject *m, bool toFile) {
  int32_t source = arg_i32(m);
  int32_t destination = -1;
  std::string path;
  if (toFile) {
    path = arg_string(m);
  } else {
    destination = arg_i32(m);
  }
  std::string map = toFile ? arg_string(m) : std::string();  // optional: the default beside the image
  FeCmdBracket cmd(e, toFile ? "VKEngineAsyncMediaCloneToFile" : "VKEngineAsyncMediaClone");
  int status;
  bool found = vk_find_disk(e, source) != nullptr &&
               (toFile ? !path.empty() : vk_find_disk(e, destination) != nullptr);
  // A missing medium still gets both announcements, so a host waiting for the end is told.
  if (!found) {
    status = kVKStatusNoMedia;
    post_plain(kVKEngineCloneWillStart);
    post_status(kVKEngineCloneDidFinish, status);
    cmd.close(status);
    return;
  }
  be_set_engine_state(kBeStateCloning);
  be_set_flag(kBeAbortAllowed, true);
  post_plain(kVKEngineCloneWillStart);
  std::string message;
  VKCloneProgress figures;
  if (!toFile) {
    // Writing over a card is not offered: an image file keeps every copy the user has.
    status = kVKStatusFailed;
    message = "Copying a card onto another card is not supported; save the card into an image file instead.";
  } else {
    status = vk_media_clone_to_file(e, source, path, map, &figures, &message);
  }
  if (!message.empty()) print_message("Clone: %s", message.c_str());
  print_message("Clone: %s", clone_end_text(status).c_str());
  be_set_flag(kBeAbortAllowed, false);
  be_set_engine_state(kBeStateIdle);
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  if (toFile && figures.size > 0) {
    vk_userinfo_set_int(info, kVKKeyCloneSize, figures.size, true);
    vk_userinfo_set_int(info, kVKKeyCloneBytesSaved, figures.saved, true);
    vk_userinfo_set_int(info, kVKKeyCloneBytesBad, figures.bad, true);
    vk_userinfo_set_int(info, kVKKeyCloneBytesPending, figures.pending, true);
    vk_userinfo_set_int(info, kVKKeyCloneBadAreas, figures.badAreas, true);
    vk_userinfo_set_int(info, kVKKeyClonePass, figures.pass);
    vk_userinfo_set_int(info, kVKKeyCloneRate, static_cast<int64_t>(figures.rate), true);
    vk_userinfo_set_string(info, kVKKeyCloneMapPath, (map.empty() ? path + ".map" : map).c_str());
  }
  if (!message.empty()) {
    vk_userinfo_set_string(info, kVKKeyCloneSummary, message.c_str());
    // A clone that ended with bad areas still saved the image: the summary tells it.
    if (status != 0 && status != kVKStatusPartlyUnreadable) vk_userinfo_set_string(info, kVKKeyErrorMessage, message.c_str());
  }
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineCloneDidFinish, info);
  cx_release(info);
  cmd.close(status);
}

void handle_format(VKEngine *e, CXObject *m) {
  int32_t mediaId = arg_i32(m);
  uint64_t option = arg_unsigned(m, BS_U8);
  uint64_t fsChoice = arg_unsigned(m, BS_U32);
  std::string label = arg_string(m);
  uint64_t secure = arg_unsigned(m, BS_U8);
  FeCmdBracket cmd(e, "VKEngineAsyncMediaPartitionAndFormat");
  print_message("Partition and format medium %d: option %llu, file system %llu, label \"%s\"%s",
                mediaId, static_cast<unsigned long long>(option),
                static_cast<unsigned long long>(fsChoice), label.c_str(),
                secure != 0 ? ", secure" : "");
  be_set_engine_state(kBeStateFormatting);
  post_plain(kVKEngineMediaPartitionAndFormatWillStart);
  std::string output;
  // Stoppable only while the card is overwritten (vk_media_format says when): a format cut
  // between its tools would leave a card without a file system for nothing.
  int status = vk_media_format(e, mediaId, option != 0, static_cast<int>(fsChoice), label, secure != 0,
                               &output);
  be_set_flag(kBeAbortAllowed, false);
  be_set_engine_state(kBeStateIdle);
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  if (!output.empty()) vk_userinfo_set_string(info, kVKKeyErrorMessage, output.c_str());
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineMediaPartitionAndFormatDidFinish, info);
  cx_release(info);
  cmd.close(status);
}

void handle_test(VKEngine *e, CXObject *m) {
  int32_t mediaId = arg_i32(m);
  FeCmdBracket cmd(e, "VKEngineAsyncMediaTest");
  be_set_engine_state(kBeStateTesting);
  be_set_flag(kBeAbortAllowed, true);  // the test only reads: it stops at any block
  e->callbacks->mediaTestWillStart();
  std::string message;
  uint64_t bad = 0;
  int status = vk_media_test(e, mediaId, &message, &bad);
  be_set_flag(kBeAbortAllowed, false);
  be_set_engine_state(kBeStateIdle);
  CX::String errorText(message.c_str());
  e->callbacks->mediaTestDidFinish(status, errorText, bad);
  cmd.close(status);
}

}  // namespace

void vk_dispatch(VKEngine *e, CXObject *m) {
  bs_rewind(m);
  int64_t id = 0;
  if (!bs_get_signed(m, BS_I32, &id)) return;  // not a message
  error_clear();
  // Each operation that can be stopped says so itself (VKEngineCanAbort) while it can; none
  // carries it into the next.
  be_set_flag(kBeAbortAllowed, false);
  switch (id) {
    case kMsgReloadMedia: handle_reload(e); break;
    case kMsgScan: handle_scan(e, m, false); break;
    case kMsgResumeScan: handle_scan(e, m, true); break;
    case kMsgLoadTreeInfo: handle_tree_info(e, m); break;
    case kMsgRecoverMarked: handle_recover_marked(e, m); break;
    case kMsgRecoverNode: handle_recover_node(e, m, false); break;
    case kMsgPreviewNode: handle_recover_node(e, m, true); break;
    case kMsgClone: handle_clone(e, m, false); break;
    case kMsgCloneToFile: handle_clone(e, m, true); break;
    case kMsgPartitionAndFormat: handle_format(e, m); break;
    case kMsgTestMedia: handle_test(e, m); break;
    default:
      std::fprintf(stderr, "%s: Unknown msgID %d\n", "vk_dispatch", static_cast<int>(id));
      print_message("%s: Unknown msgID %d", "vk_dispatch", static_cast<int>(id));
      break;
  }
  be_set_flag(kBeAbortAllowed, false);
}

