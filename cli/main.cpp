// lumenvault-cli: the command-line front of the recovery engine.
//
// A thin host over the engine's public operations (vkengine.h): it creates one engine, lists
// the media, scans a card or an image file of one, prints what the scan found per catalog
// folder (or every file), and recovers the whole scan into a folder. Everything a user of the
// desktop program can do to get files back works here without a display and in scripts.
//
// The engine runs its long operations on its own command thread and announces their ends
// through the callback object and the notification centre; this tool posts one operation at a
// time and waits for its end, polling the progress state to draw progress on standard error.
// Results go to standard output as text, or as one JSON document with --json.
//
// This file holds the commands; the engine host is in host.cpp, the reports in report.cpp
// and the reading of the command line in args.cpp.
//
// Exit status: 0 success, 1 a failed operation or a missing or unreadable SOURCE or DIR,
// 2 bad usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "disk_filter.h"
#include "front/vkengine.h"
#include "host.h"
#include "platform/linux/disks.h"
#include "platform/linux/udisks.h"
#include "json_writer.h"
#include "report.h"

namespace fs = std::filesystem;

namespace cli {
namespace {

// Catalog trees are shallow; a deeper walk means a damaged catalog, not a real folder.
constexpr int kMaxTreeDepth = 64;

// ---- media -----------------------------------------------------------------------------------

int command_media(bool json, bool verbose) {
  Session session;
  if (!session.open(std::string(), verbose)) {
    if (json) print_json_error("cannot start the engine");
    return kExitFailed;
  }
  session.reloadMedia();
  VK::DiskList media = VKEngineCopyMediaList(session.engine());
  if (json) {
    JsonWriter j;
    j.beginObject();
    j.key("media");
    j.beginArray();
    for (const auto &d : media) {
      if (d) disk_json(j, *d);
    }
    j.endArray();
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (media.empty()) {
    std::printf("No cards found.\n");
  } else {
    for (const auto &d : media) {
      if (d) disk_text(*d, 0);
    }
  }
  return kExitOK;
}

// ---- scan ------------------------------------------------------------------------------------

void walk(VKEngine *engine, const VK::Node &folder, const std::string &path, int depth,
          std::set<uint64_t> *seen, ScanResult *out) {
  if (depth > kMaxTreeDepth) {
    out->truncated = true;
    return;
  }
  for (const auto &child : VKEngineCopyNodeChildren(engine, folder)) {
    if (!child) continue;
    const VK::NodeInfo &info = child->info();
    std::string name = child->name().utf8();
    std::string childPath = path + "/" + name;
    if (child->isFolder()) {
      if (!seen->insert(child->key()).second) {
        out->truncated = true;
        continue;
      }
      walk(engine, *child, childPath, depth + 1, seen, out);
      continue;
    }
    int64_t size = info.size > 0 ? info.size : 0;
    FolderCount &count = out->folders[path];
    count.files++;
    count.bytes += static_cast<uint64_t>(size);
    out->totalFiles++;
    out->totalBytes += static_cast<uint64_t>(size);
    if (info.flags & VK::kVKNodeIncomplete) out->incompleteFiles++;
    if (info.flags & VK::kVKNodeReassembled) out->reassembledFiles++;
    if (info.flags & VK::kVKNodeDisputed) out->disputedFiles++;
    out->files.push_back({childPath, size, info.start, info.flags, info.duration, {}, child->key(), 0, {}, 0});
    if (info.flags & VK::kVKNodeAlsoCarved) {
      out->files.back().carvedName = std::string(info.carvedName, strnlen(info.carvedName, sizeof info.carvedName));
      out->files.back().captured = info.captured;
    }
    if (info.flags & VK::kVKNodeReassembled) {
      for (int i = 0; i < std::min(info.extentCount, 8); ++i)
        out->files.back().pieces.emplace_back(info.extents[i].start, info.extents[i].length);
    }
  }
}

ScanResult collect(VKEngine *engine, const VK::Scan &scan) {
  ScanResult result;
  std::set<uint64_t> seen;
  for (const auto &fsNode : VKEngineCopyScanChildren(engine, scan)) {
    if (!fsNode || !seen.insert(fsNode->key()).second) continue;
    walk(engine, *fsNode, fsNode->name().utf8(), 0, &seen, &result);
  }
  return result;
}

// After a recovery: the files that came back with unreadable parts (zeros in place of sectors
// the card could not give), as their records now say.
void note_unreadable_files(VKEngine *engine, ScanResult *result) {
  for (FoundFile &f : result->files) {
    VK::NodeInfo info{};
    info.key = f.key;
    f.unreadable = VKEngineGetNodeUnreadableBytes(engine, VK::Node(info));
    if (f.unreadable <= 0) continue;
    f.flags |= VK::kVKNodeUnreadableParts;
    result->unreadableFiles++;
    result->unreadableBytes += static_cast<uint64_t>(f.unreadable);
  }
}

void print_unreadable_summary(const ScanResult &result) {
  if (result.unreadableFiles == 0) return;
  std::printf("%8" PRIu64 " of them with unreadable parts (%" PRIu64
              " bytes the card could not give are zeros in them)\n",
              result.unreadableFiles, result.unreadableBytes);
}

// Opens the path for reading to tell a missing or unreadable SOURCE from a good one.
bool check_readable(const std::string &path, struct stat *st, std::string *why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    const int err = errno;
    error_line("asking the desktop's disk service for access to " + path + " (a password prompt may appear)");
    fd = CX::udisks_open(path, O_RDONLY);
    if (fd < 0) {
      *why = disk_open_error_text(path, err);
      return false;
    }
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  bool ok = ::fstat(fd, st) == 0;
  if (!ok) *why = std::strerror(errno);
  ::close(fd);
  return ok;
}

// The media-list entry of SOURCE, or null.
std::shared_ptr<VK::Disk> find_disk(const VK::DiskList &list, const std::string &canonical,
                                    bool file, int depth = 0) {
  for (const auto &d : list) {
    if (!d) continue;
    std::error_code ec;
    if (file && d->hasFilePath()) {
      fs::path p = fs::canonical(d->filePath.utf8(), ec);
      if (!ec && p.string() == canonical) return d;
    } else if (!file && !d->devicePath.empty()) {
      fs::path p = fs::canonical(d->devicePath, ec);
      if (!ec && p.string() == canonical) return d;
    }
    if (depth < 8) {
      auto inner = find_disk(d->children, canonical, file, depth + 1);
      if (inner) return inner;
    }
  }
  return nullptr;
}

// The destination folder of --recover: an existing writable folder, or a new one made when
// its parent exists (*created tells). False with the reason.
bool prepare_destination(const std::string &dir, std::string *canonical, bool *created,
                         std::string *why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = std::strerror(errno);
      return false;
    }
    if (::mkdir(dir.c_str(), 0777) != 0) {
      *why = std::strerror(errno);
      return false;
    }
    *created = true;
  } else if (!S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  std::error_code ec;
  fs::path p = fs::canonical(dir, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  *canonical = p.string();
  return true;
}

// Reports a failure before or around the scan: one line on standard error, and with --json
// the document on standard output.
int fail(bool json, const std::string &text) {
  error_line(text);
  if (json) print_json_error(text);
  return kExitFailed;
}
int fail(const ScanOptions &o, const std::string &text) { return fail(o.json, text); }

// Marks every file of the scan and recovers them into destination. True when the recovery
// ran (its end in *end); *markStatus is the marking's status.
bool recover_whole_scan(Session &session, const VK::Scan &scan, const std::string &destination,
                        Host::End *end, int *markStatus) {
  VKEngine *engine = session.engine();
  CXObject *outer = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  for (const auto &fsNode : VKEngineCopyScanChildren(engine, scan)) {
    if (!fsNode) continue;
    CXObject *inner = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
    CXObject *key = cx_number_create_int64(static_cast<int64_t>(fsNode->key()));
    cx_array_append(inner, key);
    cx_release(key);
    cx_array_append(outer, inner);
    cx_release(inner);
  }
  *markStatus = VKEngineMarkNodes(engine, outer, 1);
  cx_release(outer);
  if (*markStatus != 0) return false;
  size_t recoversBefore = session.host().recoverEnds();
  VKEngineRecoverMarked(engine, scan, CX::String(destination.c_str()));
  session.waitFor([&] { return session.host().recoverEnds() > recoversBefore; }, true);
  *end = session.host().lastRecoverEnd();
  end->outcomes = VKEngineCopyRecoverOutcomes(engine);
  return true;
}

// What the user named for a scan, checked before the engine starts.
struct ScanInputs {
  bool isFile = false;      // SOURCE is an image file, not a block device
  std::string canonical;    // SOURCE resolved (empty when resuming)
  std::string workspace;    // absolute, or empty for the default
  std::string destination;  // the --recover folder resolved, or empty
  bool createdDestination = false;
};

// Checks SOURCE (unless resuming), the workspace and the destination, making the workspace
// and the destination when their parent exists. "" when all is well, else why not.
std::string check_scan_inputs(const ScanOptions &o, bool resume, ScanInputs *in) {
  std::string why;
  struct stat st;
  std::error_code ec;
  if (!resume) {
    if (!check_readable(o.source, &st, &why)) return "cannot read " + o.source + ": " + why;
    in->isFile = S_ISREG(st.st_mode);
    if (!in->isFile && !S_ISBLK(st.st_mode)) return o.source + " is neither a block device nor an image file";
    if (in->isFile && st.st_size == 0) return o.source + " is empty";
    if (in->isFile && st.st_size > kCliMaxDiskSize) return o.source + " is larger than 2 TiB, the largest card there is";
    in->canonical = fs::canonical(o.source, ec).string();
    if (ec) return "cannot read " + o.source + ": " + ec.message();
    if (refuse_non_utf8("the path of SOURCE", in->canonical, &why)) return why;
  }
  if (!o.workspace.empty() && refuse_non_utf8("workspace", fs::absolute(o.workspace, ec).string(), &why)) {
    return why;
  }
  if (!o.recoverDir.empty() &&
      refuse_non_utf8("the destination", fs::absolute(o.recoverDir, ec).string(), &why)) {
    return why;
  }
  if (!o.workspace.empty()) {
    // Made when its parent exists, as the destination is; kept afterwards with the log.
    if (::stat(o.workspace.c_str(), &st) != 0 &&
        (errno != ENOENT || ::mkdir(o.workspace.c_str(), 0777) != 0 || ::stat(o.workspace.c_str(), &st) != 0)) {
      return "cannot use workspace " + o.workspace + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "cannot use workspace " + o.workspace + ": not a folder";
  }
  if (!o.recoverDir.empty() &&
      !prepare_destination(o.recoverDir, &in->destination, &in->createdDestination, &why)) {
    return "cannot recover into " + o.recoverDir + ": " + why;
  }
  if (!o.workspace.empty()) in->workspace = fs::absolute(o.workspace, ec).string();
  return std::string();
}

// A destination this run made and a failure left empty goes again (rmdir keeps a full one).
struct EmptyFolderRemover {
  std::string path;
  bool armed;
  ~EmptyFolderRemover() {
    if (armed) ::rmdir(path.c_str());
  }
};

// The kept scan --resume names, found again at the media reload: "" when it can go on, else
// why not.
std::string find_resumable_scan(Session &session, uint64_t resumeKey, std::shared_ptr<VK::Scan> *kept) {
  *kept = session.findScan(resumeKey);
  if (!*kept) return "no scan " + key_text(resumeKey) + " in the workspace";
  if ((*kept)->state != 4) {
    return "scan " + key_text(resumeKey) + " is not suspended (" + (*kept)->stateName.utf8() + ")";
  }
  if (!(*kept)->isReady()) {
    return "scan " + key_text(resumeKey) + " cannot go on: " + (*kept)->readinessName.utf8() +
           " (its card is not present)";
  }
  return std::string();
}

// A scan run from its start to its recovery.
struct ScanRun {
  Host::End scanEnd;
  std::shared_ptr<VK::Scan> scan;  // the scan made (or resumed), null when none is left
  bool usable = false;             // its results can be listed and recovered
  bool keptScan = false;           // it stays in the workspace
  ScanResult result;
  uint32_t smallPictures = 0;
  uint32_t shortRecordings = 0;
  bool recovered = false;          // the recovery ran
  Host::End recoverEnd;
  int markStatus = 0;
};

// Starts the scan (or resumes kept) and waits for its end; the scan made is deleted with the
// session unless the user keeps it.
void run_scan(Session &session, const ScanOptions &o, const VK::Scan *kept, const VK::Disk *disk,
              uint64_t resumeKey, ScanRun *run) {
  VKEngine *engine = session.engine();
  const bool resume = kept != nullptr;
  std::set<uint64_t> before;
  for (const auto &s : VKEngineCopyScans(engine)) {
    if (s && !resume) before.insert(s->key);
  }
  size_t scansBefore = session.host().scanEnds();
  session.suspendOnInterrupt(o.keep || resume);
  VKEngineSetAllSizes(engine, o.allSizes);
  if (resume) {
    VKEngineResumeScan(engine, *kept);
  } else {
    switch (o.scanType) {
      case 1: VKEngineStartQuickScan(engine, *disk); break;
      case 2: VKEngineStartDeletedFilesScan(engine, *disk); break;
      default: VKEngineStartDeepScan(engine, *disk); break;
    }
  }
  session.waitFor([&] { return session.host().scanEnds() > scansBefore; }, true);
  run->scanEnd = session.host().lastScanEnd();
  session.suspendOnInterrupt(false);

  for (const auto &s : VKEngineCopyScans(engine)) {
    if (s && (resume ? s->key == resumeKey : before.count(s->key) == 0)) run->scan = s;
  }
  if (run->scan && !o.keep && !resume) session.keepScanForDeletion(run->scan);
  run->keptScan = run->scan && (o.keep || resume);
}

// Lists the results of a usable scan and recovers them into destination when there is one.
// A scan that met unreadable blocks still has results worth listing and recovering.
void collect_and_recover(Session &session, const std::string &destination, ScanRun *run) {
  VKEngine *engine = session.engine();
  const Host::End &end = run->scanEnd;
  run->usable = run->scan && (end.status == kVKStatusOK || end.status == kVKStatusPartlyUnreadable);
  if (run->usable) run->result = collect(engine, *run->scan);
  VKEngineGetLeftOutCounts(engine, &run->smallPictures, &run->shortRecordings);
  if (run->usable && !destination.empty() && !g_interrupted) {
    run->recovered = recover_whole_scan(session, *run->scan, destination, &run->recoverEnd, &run->markStatus);
    if (run->recovered) note_unreadable_files(engine, &run->result);
  }
}

// Why the run fails, or "". A scan of a partly unreadable card fails all the same, so that a
// script learns of the bad blocks.
std::string scan_run_failure(const ScanOptions &o, const ScanRun &run, const std::string &destination) {
  std::string failure;
  const Host::End &scanEnd = run.scanEnd;
  if (!run.scan && scanEnd.status == kVKStatusOK) {
    failure = "the scan left no result";
  } else if (run.keptScan && (scanEnd.status == kVKStatusSuspended ||
                              scanEnd.status == kVKStatusSuspendedMediaRemoved)) {
    failure = "scan suspended; finish it with: lumenvault-cli scan --resume " + key_text(run.scan->key) +
              " --workspace " + o.workspace;
  } else if (scanEnd.status == kVKStatusPartlyUnreadable && scanEnd.unreadable > 0) {
    failure = "scan incomplete (status " + std::to_string(scanEnd.status) + "): " +
              std::to_string(scanEnd.unreadable) + " bytes of the medium could not be read";
  } else if (scanEnd.status != kVKStatusOK) {
    failure = "scan failed (status " + std::to_string(scanEnd.status) + "): " +
              (scanEnd.message.empty() ? status_text(scanEnd.status) : scanEnd.message);
  }
  if (failure.empty() || run.usable) {
    if (run.markStatus != 0) {
      failure = "cannot mark the scan for recovery (status " + std::to_string(run.markStatus) +
                "): " + status_text(run.markStatus);
    } else if (run.recovered && run.recoverEnd.status != kVKStatusOK) {
      failure = "recovery failed (status " + std::to_string(run.recoverEnd.status) + "): " +
                (run.recoverEnd.message.empty() ? status_text(run.recoverEnd.status) : run.recoverEnd.message);
    } else if (run.usable && !destination.empty() && !run.recovered && g_interrupted) {
      failure = "interrupted before recovery";
    }
  }
  if (run.result.truncated && failure.empty()) {
    failure = "the catalog holds folders deeper than " + std::to_string(kMaxTreeDepth) +
              " levels or repeated folders; they were left out";
  }
  return failure;
}

void print_scan_json(const ScanOptions &o, const std::string &source, const std::string &destination,
                     const ScanRun &run, const std::string &failure) {
  const Host::End &scanEnd = run.scanEnd;
  const ScanResult &result = run.result;
  JsonWriter j;
  j.beginObject();
  j.key("source");
  j.string(source);
  if (run.keptScan) {
    j.key("key");
    j.string(key_text(run.scan->key));
  }
  j.key("scanType");
  j.string(scan_type_name(o.scanType));
  j.key("status");
  j.number(scanEnd.status);
  j.key("message");
  j.string(scanEnd.message.empty() ? status_text(scanEnd.status) : scanEnd.message);
  j.key("unreadableBytes");
  j.number(scanEnd.unreadable);
  j.key("folders");
  j.beginArray();
  for (const auto &[path, count] : result.folders) {
    j.beginObject();
    j.key("path");
    j.string(path);
    j.key("files");
    j.unsignedNumber(count.files);
    j.key("bytes");
    j.unsignedNumber(count.bytes);
    j.endObject();
  }
  j.endArray();
  j.key("totalFiles");
  j.unsignedNumber(result.totalFiles);
  j.key("totalBytes");
  j.unsignedNumber(result.totalBytes);
  j.key("incompleteFiles");
  j.unsignedNumber(result.incompleteFiles);
  j.key("reassembledFiles");
  j.unsignedNumber(result.reassembledFiles);
  j.key("smallPicturesLeftOut");
  j.unsignedNumber(run.smallPictures);
  j.key("shortRecordingsLeftOut");
  j.unsignedNumber(run.shortRecordings);
  if (o.list) found_files_json(j, result.files);
  if (!destination.empty()) {
    const int status = run.recovered ? run.recoverEnd.status
                                     : (run.markStatus != 0 ? run.markStatus : kVKStatusFailed);
    recovery_json(j, destination, run.recoverEnd, &status);
  }
  if (!failure.empty()) {
    j.key("error");
    j.string(failure);
  }
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

void print_scan_text(const ScanOptions &o, const std::string &destination, const ScanRun &run) {
  const ScanResult &result = run.result;
  if (o.list) {
    for (const FoundFile &f : result.files) {
      std::printf("%12" PRId64 " %14" PRId64 "  %-8s %8s  %s", f.size, f.start,
                  flag_words(f.flags).c_str(), duration_text(f.duration).c_str(),
                  printable(f.path).c_str());
      if (f.unreadable > 0) std::printf("  (%" PRId64 " bytes unreadable, zeros in the file)", f.unreadable);
      std::printf("\n");
      // A file joined from pieces: where each piece lies.
      for (const auto &[start, length] : f.pieces)
        std::printf("%12" PRId64 " %14" PRId64 "  piece\n", length, start);
    }
    if (!result.files.empty()) std::printf("\n");
  }
  for (const auto &[path, count] : result.folders) {
    std::printf("%8" PRIu64 " files %12s  %s\n", count.files,
                size_text(static_cast<int64_t>(count.bytes)).c_str(), printable(path).c_str());
  }
  std::printf("%8" PRIu64 " files %12s  in all (%" PRIu64 " bytes)\n", result.totalFiles,
              size_text(static_cast<int64_t>(result.totalBytes)).c_str(), result.totalBytes);
  if (result.incompleteFiles > 0) {
    std::printf("%8" PRIu64 " of them incomplete (cut short: no end marker was found)\n",
                result.incompleteFiles);
  }
  if (result.reassembledFiles > 0) {
    std::printf("%8" PRIu64 " of them reassembled (joined from pieces found apart)\n",
                result.reassembledFiles);
  }
  if (result.disputedFiles > 0) {
    std::printf("%8" PRIu64 " of them disputed (carving and the file system disagree: both kept)\n",
                result.disputedFiles);
  }
  if (const std::string line = left_out_line(run.smallPictures, run.shortRecordings); !line.empty())
    std::printf("%s\n", line.c_str());
  if (run.recovered) {
    std::printf("Recovered %" PRId64 " files (%" PRId64 " bytes) in %" PRId64
                " folders into %s\n",
                run.recoverEnd.files, run.recoverEnd.bytes, run.recoverEnd.folders,
                printable(destination).c_str());
    print_unreadable_summary(result);
    print_recovery_outcomes(destination, run.recoverEnd);
  }
}

int command_scan(ScanOptions o) {
  DemoCard demo;
  std::string why;
  const bool resume = !o.resumeKey.empty();
  uint64_t resumeKey = 0;
  if (resume && !parse_key(o.resumeKey, &resumeKey)) return fail(o, "not a scan key: " + o.resumeKey);
  if (o.demo) {
    o.source = demo.expand(&why);
    if (o.source.empty()) return fail(o, why);
  }
  ScanInputs in;
  if (std::string failure = check_scan_inputs(o, resume, &in); !failure.empty()) return fail(o, failure);
  EmptyFolderRemover remover{in.destination, in.createdDestination};

  Session session;
  if (!session.open(in.workspace, o.verbose)) {
    if (o.json) print_json_error(session.error());
    return kExitFailed;
  }
  VKEngine *engine = session.engine();
  if (in.isFile && !VKEngineAddDiskImage(engine, CX::String(in.canonical.c_str()))) {
    VKEngineAddCardFile(engine, CX::String(in.canonical.c_str()));
  }
  session.reloadMedia();
  std::shared_ptr<VK::Disk> disk;
  std::shared_ptr<VK::Scan> kept;
  if (resume) {
    // The stored scan found its card (or image file) again at the reload, or it cannot go on.
    if (std::string failure = find_resumable_scan(session, resumeKey, &kept); !failure.empty()) {
      return fail(o, failure);
    }
    in.canonical = kept->mediaName.utf8();
    o.scanType = kept->scanType;
  } else {
    disk = find_disk(VKEngineCopyMediaList(engine), in.canonical, in.isFile);
    if (!disk) {
      return fail(o, in.isFile ? o.source + " could not be opened as a card image"
                               : o.source + " is not a card (only removable disks of up to 2 TiB "
                                            "are scanned)");
    }
  }
  if (g_interrupted) return fail(o, "interrupted");

  ScanRun run;
  run_scan(session, o, kept.get(), disk.get(), resumeKey, &run);
  collect_and_recover(session, in.destination, &run);
  const std::string failure = scan_run_failure(o, run, in.destination);
  if (o.json) {
    print_scan_json(o, in.canonical, in.destination, run, failure);
  } else if (run.usable) {
    print_scan_text(o, in.destination, run);
  }
  if (!o.json && run.keptScan) std::printf("Kept scan %s\n", key_text(run.scan->key).c_str());
  if (!failure.empty()) {
    std::fflush(stdout);  // the results first, then why the run failed
    error_line(failure);
    return kExitFailed;
  }
  remover.armed = false;
  return kExitOK;
}

// ---- Kept scans, format and test -------------------------------------------------------------

int fail_more(const MoreOptions &o, const std::string &text) { return fail(o.json, text); }

// A session on the workspace of --workspace, which must be an existing folder.
bool open_workspace(Session &session, const MoreOptions &o, std::string *why) {
  struct stat st;
  if (::stat(o.workspace.c_str(), &st) != 0) {
    *why = "cannot use workspace " + o.workspace + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "cannot use workspace " + o.workspace + ": not a folder";
    return false;
  }
  std::error_code ec;
  std::string absolute = fs::absolute(o.workspace, ec).string();
  if (!session.open(absolute, o.verbose)) {
    *why = "cannot start the engine";
    return false;
  }
  session.reloadMedia();  // stored scans find their cards
  return true;
}

std::shared_ptr<VK::Scan> kept_scan(Session &session, const MoreOptions &o, std::string *why) {
  uint64_t key = 0;
  if (!parse_key(o.args[0], &key)) {
    *why = "not a scan key: " + o.args[0];
    return nullptr;
  }
  auto scan = session.findScan(key);
  if (!scan) *why = "no scan " + key_text(key) + " in the workspace " + o.workspace;
  return scan;
}

// scans --delete KEY: removes one kept scan, whatever its state; a scan whose run was killed
// (listed Unknown or Bad, its archive never completed) frees its slot this way.
int delete_kept_scan(Session &session, const MoreOptions &o) {
  uint64_t key = 0;
  if (!parse_key(o.deleteKey, &key)) return fail_more(o, "not a scan key: " + o.deleteKey);
  auto scan = session.findScan(key);
  if (!scan) return fail_more(o, "no scan " + key_text(key) + " in the workspace " + o.workspace);
  int status = VKEngineDeleteScan(session.engine(), *scan);
  if (status != kVKStatusOK) {
    return fail_more(o, "cannot delete scan " + key_text(key) + " (status " + std::to_string(status) +
                            "): " + status_text(status) + "; see ScanEngineLog.txt in the workspace");
  }
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("deleted");
    j.string(key_text(key));
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else {
    std::printf("Deleted scan %s\n", key_text(key).c_str());
  }
  return kExitOK;
}

int command_scans(const MoreOptions &o) {
  Session session;
  std::string why;
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  if (!o.deleteKey.empty()) return delete_kept_scan(session, o);
  VK::ScanList scans = VKEngineCopyScans(session.engine());
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("scans");
    j.beginArray();
    for (const auto &s : scans) {
      if (!s) continue;
      j.beginObject();
      j.key("key");
      j.string(key_text(s->key));
      j.key("name");
      j.string(s->name.utf8());
      j.key("slot");
      j.number(s->slot);
      j.key("state");
      j.string(s->stateName.utf8());
      j.key("type");
      j.string(s->typeName.utf8());
      j.key("readiness");
      j.string(s->readinessName.utf8());
      j.key("ready");
      j.boolean(s->isReady());
      j.key("medium");
      j.string(s->mediaName.utf8());
      j.key("matchScore");
      j.number(s->matchScore);
      j.key("duration");
      j.number(s->duration());
      j.key("diskUsage");
      j.number(s->diskUsage);
      j.endObject();
    }
    j.endArray();
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (scans.empty()) {
    std::printf("No scans in %s.\n", o.workspace.c_str());
  } else {
    for (const auto &s : scans) {
      if (!s) continue;
      std::printf("%s  %-10s %-18s %-10s %-16s score %3d  %s\n", key_text(s->key).c_str(),
                  printable(s->name.utf8()).c_str(), s->typeName.utf8(), s->stateName.utf8(),
                  s->readinessName.utf8(), s->matchScore, printable(s->mediaName.utf8()).c_str());
      // A scan whose run was killed (never finished nor suspended) cannot go on; say how to free it.
      if (s->readiness == 0 || s->state == 1 || s->state == 5) {
        std::printf("                  its run ended without saving it; remove it with: lumenvault-cli scans "
                    "--delete %s --workspace %s\n",
                    key_text(s->key).c_str(), printable(o.workspace).c_str());
      }
    }
  }
  return kExitOK;
}

int command_recover(const MoreOptions &o) {
  std::string destination;
  bool created = false;
  std::string why;
  if (!prepare_destination(o.recoverDir, &destination, &created, &why)) {
    return fail_more(o, "cannot recover into " + o.recoverDir + ": " + why);
  }
  struct EmptyFolderRemover {
    std::string path;
    bool armed;
    ~EmptyFolderRemover() {
      if (armed) ::rmdir(path.c_str());
    }
  } remover{destination, created};
  Session session;
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  auto scan = kept_scan(session, o, &why);
  if (!scan) return fail_more(o, why);
  if (!scan->isReady()) {
    return fail_more(o, "scan " + key_text(scan->key) + " cannot be recovered from: " +
                            scan->readinessName.utf8() + " (its card is not present)");
  }
  ScanResult result = collect(session.engine(), *scan);
  Host::End end;
  int markStatus = 0;
  bool recovered = recover_whole_scan(session, *scan, destination, &end, &markStatus);
  if (recovered) note_unreadable_files(session.engine(), &result);
  int status = recovered ? end.status : markStatus;
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("key");
    j.string(key_text(scan->key));
    j.key("status");
    j.number(status);
    j.key("message");
    j.string(status_text(status));
    recovery_json(j, destination, end, nullptr);
    if (o.list) found_files_json(j, result.files);
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else {
    if (o.list) {
      for (const FoundFile &f : result.files) {
        std::printf("%12" PRId64 "  %s", f.size, printable(f.path).c_str());
        if (f.unreadable > 0) std::printf("  (%" PRId64 " bytes unreadable, zeros in the file)", f.unreadable);
        std::printf("\n");
      }
    }
    if (recovered) {
      std::printf("Recovered %" PRId64 " files (%" PRId64 " bytes) in %" PRId64 " folders into %s\n", end.files,
                  end.bytes, end.folders, printable(destination).c_str());
      print_unreadable_summary(result);
      print_recovery_outcomes(destination, end);
    }
  }
  if (status != kVKStatusOK) {
    std::fflush(stdout);
    error_line("recovery failed (status " + std::to_string(status) + "): " + status_text(status));
    return kExitFailed;
  }
  remover.armed = false;
  return kExitOK;
}

// What is at FILE before a save: nothing, or a regular file that --force lets the save replace.
// Anything else (a folder, a device node, a link, a pipe) is never replaced.
bool check_save_target(const MoreOptions &o, const std::string &file, std::string *why) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *why = "cannot save to " + o.args[1] + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "cannot save to " + o.args[1] + ": " +
           (S_ISLNK(st.st_mode) ? "it is a symbolic link" : S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file") +
           "; choose another name";
    return false;
  }
  if (!o.force) {
    *why = o.args[1] + " exists; add --force to replace it";
    return false;
  }
  return true;
}

int command_save_scan(const MoreOptions &o) {
  std::error_code ec;
  std::string file = fs::absolute(o.args[1], ec).string();
  std::string why;
  if (!check_save_target(o, file, &why)) return fail_more(o, why);
  Session session;
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  auto scan = kept_scan(session, o, &why);
  if (!scan) return fail_more(o, why);
  // The engine checks the name again when the file is complete and replaces only a regular file,
  // and only when told to.
  int status = VKEngineSaveScanToFile(session.engine(), *scan, CX::String(file.c_str()), o.force);
  if (status == kVKStatusNoFreeName) return fail_more(o, o.args[1] + " exists; add --force to replace it");
  if (status != kVKStatusOK) {
    return fail_more(o, "cannot save scan " + key_text(scan->key) + " to " + o.args[1] + " (status " +
                            std::to_string(status) + "); see ScanEngineLog.txt in the workspace");
  }
  if (!o.json) std::printf("Saved scan %s to %s\n", key_text(scan->key).c_str(), printable(file).c_str());
  return kExitOK;
}

int command_load_scans(const MoreOptions &o) {
  Session session;
  std::string why;
  struct stat st;
  if (::stat(o.args[0].c_str(), &st) != 0) {
    return fail_more(o, "cannot read " + o.args[0] + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return fail_more(o, "cannot read " + o.args[0] + ": it is a folder, not a saved-scans file");
  if (!S_ISREG(st.st_mode)) return fail_more(o, "cannot read " + o.args[0] + ": not a regular file");
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  std::set<uint64_t> before;
  for (const auto &s : VKEngineCopyScans(session.engine())) {
    if (s) before.insert(s->key);
  }
  std::error_code ec;
  std::string file = fs::absolute(o.args[0], ec).string();
  if (g_interrupted) return fail_more(o, "interrupted; no scan of " + o.args[0] + " was added");
  // The load runs on a thread of its own so that Ctrl-C and SIGTERM reach it as an abort.
  std::atomic<bool> done{false};
  int status = kVKStatusFailed;
  std::thread loader([&] {
    status = VKEngineLoadScansFromFile(session.engine(), CX::String(file.c_str()));
    done = true;
  });
  // Asked again until the load ends: the load clears old requests when it starts.
  while (!done) {
    if (g_interrupted) VKEngineAbort(session.engine());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  loader.join();
  if (status == kVKStatusNoSlotsForFile) {
    return fail_more(o, "the workspace has too few free scan slots for the scans of " + o.args[0]);
  }
  if (status == kVKStatusAborted) return fail_more(o, "interrupted; no scan of " + o.args[0] + " was added");
  if (status == kVKStatusNoMemory) {
    return fail_more(o, o.args[0] + " expands to more than the workspace's disk can take; nothing was added");
  }
  if (status != kVKStatusOK) {
    return fail_more(o, o.args[0] + " is not a readable saved-scans file (status " + std::to_string(status) + ")");
  }
  session.reloadMedia();  // the loaded scans find their cards
  JsonWriter j;
  j.beginObject();
  j.key("loaded");
  j.beginArray();
  for (const auto &s : VKEngineCopyScans(session.engine())) {
    if (!s || before.count(s->key) != 0) continue;
    if (o.json) {
      j.beginObject();
      j.key("key");
      j.string(key_text(s->key));
      j.key("readiness");
      j.string(s->readinessName.utf8());
      j.endObject();
    } else {
      std::printf("Loaded scan %s (%s, %s)\n", key_text(s->key).c_str(), s->typeName.utf8(), s->readinessName.utf8());
    }
  }
  j.endArray();
  j.endObject();
  if (o.json) std::printf("%s\n", j.text().c_str());
  return kExitOK;
}

// The whole disk of a device path: a partition node names its parent disk.
std::string whole_disk_of(const std::string &canonical, bool *partition) {
  *partition = false;
  std::string name = fs::path(canonical).filename().string();
  std::error_code ec;
  if (fs::exists("/sys/class/block/" + name + "/partition", ec)) {
    fs::path parent = fs::canonical("/sys/class/block/" + name, ec).parent_path();
    if (!ec) {
      *partition = true;
      return "/dev/" + parent.filename().string();
    }
  }
  return canonical;
}

// The card of DEVICE as the engine lists it, or null with the reason.
std::shared_ptr<VK::Disk> maintenance_disk(Session &session, const MoreOptions &o, std::string *diskPath,
                                           std::string *why) {
  const std::string &device = o.args[0];
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) {
    *why = "cannot use " + device + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISBLK(st.st_mode)) {
    *why = device + " is not a disk: only a card in a reader is tested or formatted, never an image file";
    return nullptr;
  }
  std::error_code ec;
  std::string canonical = fs::canonical(device, ec).string();
  bool partition = false;
  *diskPath = whole_disk_of(canonical, &partition);
  if (partition) std::fprintf(stderr, "%s is a partition of %s; the whole card is used.\n", device.c_str(), diskPath->c_str());
  if (!session.open(std::string(), o.verbose)) {
    *why = "cannot start the engine";
    return nullptr;
  }
  session.reloadMedia();
  auto disk = find_disk(VKEngineCopyMediaList(session.engine()), *diskPath, false);
  if (!disk) *why = *diskPath + " is not a card (only removable disks of up to 2 TiB are offered)";
  return disk;
}

std::string disk_summary(const VK::Disk &d, const std::string &path) {
  std::string bus = d.busName();
  return path + ": " + printable(d.name) + ", " + size_text(d.size) + (bus.empty() ? "" : ", " + bus);
}

// The JSON report of a format or a card test: the device, the end status, the bad blocks found
// (a test only) and the engine's message.
void print_device_end_json(const std::string &device, const Host::End &end, const int64_t *badBlocks) {
  JsonWriter j;
  j.beginObject();
  j.key("device");
  j.string(device);
  j.key("status");
  j.number(end.status);
  if (badBlocks != nullptr) {
    j.key("badBlocks");
    j.number(*badBlocks);
  }
  j.key("message");
  j.string(end.message);
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

int command_format(const MoreOptions &o) {
  // The card formats offered are FAT32 and exFAT; anything else is refused as bad usage.
  int fsCode = o.fs == "fat32" ? 2 : o.fs == "exfat" ? 4 : 0;
  if (fsCode == 0) return usage_error("format: --fs must be fat32 or exfat");
  Session session;
  std::string why, diskPath;
  auto disk = maintenance_disk(session, o, &diskPath, &why);
  if (!disk) return fail_more(o, why);
  std::string summary = disk_summary(*disk, diskPath);
  if (!o.yes) {
    std::printf("%s\n", summary.c_str());
    return fail_more(o, "formatting erases everything on " + diskPath + "; add --yes to do it");
  }
  if (!o.json) std::fprintf(stderr, "Formatting %s\n", summary.c_str());
  size_t before = session.host().formatEnds();
  VKEnginePartitionAndFormat(session.engine(), *disk, o.gpt ? 0 : 1, static_cast<uint32_t>(fsCode),
                             CX::String(o.label.c_str()), o.secure);
  session.waitFor([&] { return session.host().formatEnds() > before; }, true);
  Host::End end = session.host().lastFormatEnd();
  if (o.json) {
    print_device_end_json(diskPath, end, nullptr);
  } else if (end.status == kVKStatusOK) {
    std::printf("Formatted %s as %s\n", diskPath.c_str(), fsCode == 2 ? "FAT32" : "exFAT");
  }
  if (end.status != kVKStatusOK) {
    std::fflush(stdout);
    if (!end.message.empty() && !o.json) std::fprintf(stderr, "%s", end.message.c_str());
    error_line("format failed (status " + std::to_string(end.status) + "): " +
               (end.status == kVKStatusCantTakeOffline ? std::string("the card is in use and could not be unmounted")
                                                         : status_text(end.status)));
    return kExitFailed;
  }
  return kExitOK;
}

int command_test(const MoreOptions &o) {
  Session session;
  std::string why, diskPath;
  auto disk = maintenance_disk(session, o, &diskPath, &why);
  if (!disk) return fail_more(o, why);
  if (!o.json) std::fprintf(stderr, "Testing %s\n", disk_summary(*disk, diskPath).c_str());
  size_t before = session.host().testEnds();
  VKEngineTestMedia(session.engine(), *disk);
  session.waitFor([&] { return session.host().testEnds() > before; }, true);
  Host::End end = session.host().lastTestEnd();
  if (o.json) {
    print_device_end_json(diskPath, end, &end.files);
  } else if (end.status == kVKStatusOK) {
    std::printf("Tested %s: %" PRId64 " bad blocks\n", diskPath.c_str(), end.files);
    if (!end.message.empty()) std::printf("%s\n", end.message.c_str());
  }
  if (end.status != kVKStatusOK) {
    std::fflush(stdout);
    error_line("test failed (status " + std::to_string(end.status) + "): " +
               (end.message.empty() ? status_text(end.status) : end.message));
    return kExitFailed;
  }
  return kExitOK;
}

// A clone of SOURCE (a card or an image file) into IMAGE with its map; run again, it goes on.
int command_clone(const MoreOptions &o) {
  const std::string &source = o.args[0];
  const std::string &image = o.args[1];
  struct stat st;
  std::string why;
  if (!check_readable(source, &st, &why)) return fail_more(o, "cannot read " + source + ": " + why);
  const bool isFile = S_ISREG(st.st_mode);
  if (!isFile && !S_ISBLK(st.st_mode)) return fail_more(o, source + " is neither a card nor an image file");
  std::error_code ec;
  std::string canonical = fs::canonical(source, ec).string();
  if (ec) return fail_more(o, "cannot read " + source + ": " + ec.message());
  std::string imagePath = fs::absolute(image, ec).string();
  std::string mapPath = o.map.empty() ? std::string() : fs::absolute(o.map, ec).string();
  if (refuse_non_utf8("the path of SOURCE", canonical, &why) || refuse_non_utf8("the path of IMAGE", imagePath, &why) ||
      refuse_non_utf8("the path of the map", mapPath, &why)) {
    return fail_more(o, why);
  }
  Session session;
  if (!session.open(std::string(), o.verbose)) return fail_more(o, session.error());
  VKEngine *engine = session.engine();
  std::shared_ptr<VK::Disk> disk;
  if (!isFile) {
    session.reloadMedia();
    disk = find_disk(VKEngineCopyMediaList(engine), canonical, false);
  }
  if (!disk) {
    // An image file, or a disk that is not listed as a card (a loop device, a fixed disk): read raw.
    VKEngineAddCardFile(engine, CX::String(canonical.c_str()));
    session.reloadMedia();
    disk = find_disk(VKEngineCopyMediaList(engine), canonical, true);
  }
  if (!disk) return fail_more(o, "cannot use " + source + " as a card");
  int strategy = o.strategy == "reverse" ? 1 : o.strategy == "bisect" ? 2 : o.strategy == "segment" ? 3 : 0;
  VKEngineSetPropertyIntValue(engine, CX::String("clone_strategy"), strategy);
  if (!o.json) std::fprintf(stderr, "Saving %s into %s\n", canonical.c_str(), imagePath.c_str());
  size_t before = session.host().cloneEnds();
  VKEngineCloneMediaToFileWithMap(engine, *disk, CX::String(imagePath.c_str()), CX::String(mapPath.c_str()));
  session.waitFor([&] { return session.host().cloneEnds() > before; }, true);
  Host::End end = session.host().lastCloneEnd();
  const bool saved = end.status == kVKStatusOK || end.status == kVKStatusPartlyUnreadable;
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("source");
    j.string(canonical);
    j.key("image");
    j.string(imagePath);
    j.key("map");
    j.string(end.mapPath.empty() ? (mapPath.empty() ? imagePath + ".map" : mapPath) : end.mapPath);
    j.key("status");
    j.number(end.status);
    j.key("size");
    j.number(end.size);
    j.key("bytesSaved");
    j.number(end.saved);
    j.key("bytesBad");
    j.number(end.bad);
    j.key("bytesPending");
    j.number(end.pending);
    j.key("badAreas");
    j.number(end.badAreas);
    j.key("pass");
    j.number(end.pass);
    j.key("bytesPerSecond");
    j.number(end.rate);
    j.key("message");
    j.string(end.summary);
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (saved) {
    std::printf("%s\n", end.summary.c_str());
  }
  if (end.status == kVKStatusPartlyUnreadable) {
    // As a scan of a partly unreadable card: the result is there, the exit status says it is not whole.
    std::fflush(stdout);
    error_line("parts of the card could not be read (status -34): " + std::to_string(end.bad + end.pending) +
               " bytes in " + std::to_string(end.badAreas) + " areas, zeros in the image; the map " + end.mapPath +
               " lists them");
    return kExitFailed;
  }
  if (!saved) {
    std::fflush(stdout);
    error_line("clone failed (status " + std::to_string(end.status) + "): " +
               (end.summary.empty() ? status_text(end.status) : end.summary));
    return kExitFailed;
  }
  return kExitOK;
}

// Paths reach the engine as UTF-8 text: every path a later command names is checked as scan
// checks its own, before anything is opened or made.
std::optional<int> refuse_non_utf8_paths(const std::string &command, const MoreOptions &o) {
  std::error_code ec;
  std::string why;
  auto check = [&](const char *what, const std::string &path) {
    return why.empty() && refuse_non_utf8(what, fs::absolute(path, ec).string(), &why);
  };
  if (!o.workspace.empty()) check("workspace", o.workspace);
  if (!o.recoverDir.empty()) check("the destination", o.recoverDir);
  if (command == "save-scan") check("FILE", o.args[1]);
  if (command == "load-scans") check("FILE", o.args[0]);
  if (command == "format" || command == "test") check("DEVICE", o.args[0]);
  if (why.empty()) return std::nullopt;
  return fail_more(o, why);
}

int run(int argc, char **argv) {
  CommandLine line;
  if (std::optional<int> exit = read_command_line(argc, argv, &line)) return *exit;
  const std::string &c = line.command;
  if (c == "media") return command_media(line.media.json, line.media.verbose);
  if (c == "scan") return command_scan(line.scan);
  if (std::optional<int> refused = refuse_non_utf8_paths(c, line.more)) return *refused;
  if (c == "scans") return command_scans(line.more);
  if (c == "recover") return command_recover(line.more);
  if (c == "save-scan") return command_save_scan(line.more);
  if (c == "load-scans") return command_load_scans(line.more);
  if (c == "format") return command_format(line.more);
  if (c == "clone") return command_clone(line.more);
  return command_test(line.more);
}

}  // namespace
}  // namespace cli

using namespace cli;

int main(int argc, char **argv) {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // A second Ctrl-C ends the tool at once, should the engine not come back.
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal or a dropped remote session ends the run the same clean way.
  sigaction(SIGHUP, &sa, nullptr);
  // A closed output pipe becomes a write error at the end, after the workspace is removed.
  signal(SIGPIPE, SIG_IGN);

  int status = run(argc, argv);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    error_line(std::string("cannot write the output: ") + std::strerror(errno));
    if (status == kExitOK) status = kExitFailed;
  }
  return status;
}
