// The command-line tool's reports (report.h).
#include "report.h"

#include <cinttypes>
#include <cstdio>

namespace cli {

void error_line(const std::string &text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, escape_line(text).c_str());
}

// Repairs the UTF-8 first, then replaces each byte below 0x20 and DEL with '?', so a name holding
// a newline or tab stays on one line ("a\tb" becomes "a?b"). Bytes from 0x80 up are left alone, so
// the repaired multibyte characters survive.
std::string printable(const std::string &utf8) {
  std::string out = utf8_repair(utf8);
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string size_text(int64_t bytes) {
  static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB"};
  // Counts below 1024, negative ones included, are printed exactly ("1023 bytes"). Larger counts
  // are divided by 1024 at least once, so units[0] is never used by the loop.
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes);
  int u = 0;
  // The unit index stops at 4, which keeps it inside units: 1536 gives "1.5 KB", and 5 × 1024^5
  // gives "5120.0 TB".
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string scan_type_name(int type) {
  // Type 3, and any number other than 1 or 2, reads as "deep".
  switch (type) {
    case 1: return "quick";
    case 2: return "deleted";
    default: return "deep";
  }
}

std::string status_text(int status) { return vk_status_text(status); }

std::string key_text(uint64_t key) {
  char text[24];
  // Zero-padded lowercase hex, so 255 prints as "00000000000000ff".
  std::snprintf(text, sizeof text, "%016" PRIx64, key);
  return text;
}

std::string duration_text(int64_t seconds) {
  // An unmeasured (0) or negative duration prints as nothing.
  if (seconds <= 0) return std::string();
  char text[32];
  // From one hour up, the hours are not capped: 3723 gives "1:02:03". Below an hour, 123 gives
  // "2:03".
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  return text;
}

std::string left_out_line(uint32_t pictures, uint32_t recordings) {
  // Each count picks its own singular or plural noun. The verb and pronoun follow the sum of both
  // counts: (1, 0) gives "1 small picture was left out; --all-sizes keeps it".
  auto count = [](uint32_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string what;
  if (pictures) what = count(pictures, "small picture", "small pictures");
  if (pictures && recordings) what += " and ";
  if (recordings) what += count(recordings, "short recording", "short recordings");
  // No pictures and no recordings leaves what empty, and the empty line is returned as is.
  if (what.empty()) return what;
  return what + (pictures + recordings == 1 ? " was" : " were") + " left out; --all-sizes keeps " +
         (pictures + recordings == 1 ? "it" : "them");
}

std::string flag_words(uint32_t flags) {
  std::string words;
  // Words are joined by commas in the fixed order of the checks below, whatever the bit order.
  auto add = [&](const char *w) { words += words.empty() ? w : std::string(",") + w; };
  if (flags & VK::kVKNodeDeleted) add("deleted");
  if (flags & VK::kVKNodeDamaged) add("damaged");
  if (flags & VK::kVKNodeHidden) add("hidden");
  if (flags & VK::kVKNodeIncomplete) add("incomplete");
  if (flags & VK::kVKNodeReassembled) add("reassembled");
  if (flags & VK::kVKNodeAlsoCarved) add("carved");
  if (flags & VK::kVKNodeDisputed) add("disputed");
  if (flags & VK::kVKNodeUnreadableParts) add("unreadable");
  return words.empty() ? "-" : words;
}

// Unlike error_line, this goes to standard output, so a script reading --json output still gets a
// whole document.
void print_json_error(const std::string &text) {
  JsonWriter j;
  j.beginObject();
  j.key("error");
  j.string(text);
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

// Recurses through every non-null child with no depth limit, unlike disk_text.
void disk_json(JsonWriter &j, const VK::Disk &d) {
  j.beginObject();
  j.key("name");
  j.string(d.displayName());
  j.key("devicePath");
  j.string(d.devicePath);
  j.key("filePath");
  // Absent values are written as empty strings rather than left out, so every disk object has the
  // same keys.
  j.string(d.hasFilePath() ? d.filePath.utf8() : std::string());
  j.key("mediaId");
  j.number(d.mediaId);
  j.key("bus");
  j.string(d.busName());
  j.key("size");
  j.number(d.size);
  j.key("blockSize");
  j.number(d.blockSize);
  j.key("removable");
  j.boolean(d.removable);
  j.key("readOnly");
  j.boolean(d.readOnly);
  j.key("partitionScheme");
  j.string(d.partitionSchemeName());
  j.key("startOffset");
  j.number(d.startPos);
  j.key("volumeLabel");
  j.string(d.volumeLabel());
  j.key("mountPoint");
  j.string(d.volume ? d.volume->mountPoint : std::string());
  j.key("children");
  j.beginArray();
  for (const auto &child : d.children) {
    if (child) disk_json(j, *child);
  }
  j.endArray();
  j.endObject();
}

void disk_text(const VK::Disk &d, int depth) {
  // The file path is shown in preference to the device path when the disk has one.
  std::string where = d.hasFilePath() ? d.filePath.utf8() : d.devicePath;
  // "%*s" with an empty string indents by depth × 2 spaces. Each name passes through printable so
  // card-supplied text cannot break the columns.
  std::printf("%*s%-28s %10s  %-10s %-8s %s\n", depth * 2, "", printable(d.displayName()).c_str(),
              size_text(d.size).c_str(), printable(d.busName()).c_str(),
              printable(d.partitionSchemeName()).c_str(), printable(where).c_str());
  for (const auto &child : d.children) {
    // Recursion stops below depth 8: children of a disk at depth 8 are not printed.
    if (child && depth < 8) disk_text(*child, depth + 1);
  }
}

void found_files_json(JsonWriter &j, const std::vector<FoundFile> &files) {
  j.key("files");
  j.beginArray();
  for (const FoundFile &f : files) {
    j.beginObject();
    j.key("path");
    j.string(f.path);
    j.key("size");
    j.number(f.size);
    j.key("start");
    j.number(f.start);
    j.key("flags");
    j.unsignedNumber(f.flags);
    j.key("deleted");
    j.boolean((f.flags & VK::kVKNodeDeleted) != 0);
    j.key("incomplete");
    j.boolean((f.flags & VK::kVKNodeIncomplete) != 0);
    j.key("reassembled");
    j.boolean((f.flags & VK::kVKNodeReassembled) != 0);

    // Extents, duration, carvedName, captured and unreadableBytes are only written when present,
    // so their keys may be missing from a record.
    if (!f.pieces.empty()) {
      j.key("extents");
      j.beginArray();
      for (const auto &[start, length] : f.pieces) {
        j.beginObject();
        j.key("start");
        j.number(start);
        j.key("length");
        j.number(length);
        j.endObject();
      }
      j.endArray();
    }
    if (f.duration > 0) {
      j.key("duration");
      j.number(f.duration);
    }
    // Which ways of finding files found this one: by content, by the card's file system, or
    // both (one result for the two).
    const bool fs = (f.flags & VK::kVKNodeFoundFS) != 0;
    j.key("sources");
    j.beginArray();
    // A file-system-only file gives ["filesystem"]. A file-system file also found by carving gives
    // ["carved","filesystem"]. Any other file gives ["carved"].
    if (!fs || (f.flags & VK::kVKNodeAlsoCarved) != 0) j.string("carved");
    if (fs) j.string("filesystem");
    j.endArray();
    j.key("disputed");
    j.boolean((f.flags & VK::kVKNodeDisputed) != 0);
    if (!f.carvedName.empty()) {
      j.key("carvedName");
      j.string(f.carvedName);
    }
    if (f.captured > 0) {
      j.key("captured");
      j.number(f.captured);
    }
    j.key("unreadableParts");
    j.boolean((f.flags & VK::kVKNodeUnreadableParts) != 0);
    if (f.unreadable > 0) {
      j.key("unreadableBytes");
      j.number(f.unreadable);
    }
    j.endObject();
  }
  j.endArray();
}

void recovery_json(JsonWriter &j, const std::string &folder, const OperationEnd &end, const int *status) {
  j.key("recovery");
  j.beginObject();
  j.key("folder");
  j.string(folder);
  // A null status pointer leaves the "status" key out.
  if (status != nullptr) {
    j.key("status");
    j.number(*status);
  }
  j.key("files");
  j.number(end.files);
  j.key("folders");
  j.number(end.folders);
  j.key("bytes");
  j.number(end.bytes);
  j.key("notRecovered");
  j.number(end.notRecovered);
  j.key("cutShort");
  j.number(end.cutShort);
  j.key("partlyUnreadable");
  j.number(end.partlyUnreadable);
  j.key("problems");
  j.beginArray();
  // Every outcome is listed, including kept files; "kept" tells them apart from files not
  // recovered.
  for (const VKRecoverOutcome &o : end.outcomes) {
    j.beginObject();
    j.key("path");
    j.string(o.path);
    j.key("status");
    j.number(o.status);
    j.key("kept");
    j.boolean(o.kept());
    j.key("reason");
    j.string(outcome_text(o));
    j.endObject();
  }
  j.endArray();
  j.endObject();
}

std::string outcome_text(const VKRecoverOutcome &o) {
  // Kept files get the details of what is wrong with them. The same statuses on files not kept
  // fall through to the switch and read as failures. For example, written 600 of size 1000 gives
  // "cut short: 600 of 1000 bytes, …".
  if (o.kept() && o.status == kVKStatusBeyondEnd) {
    return "cut short: " + std::to_string(o.written) + " of " + std::to_string(o.size) +
           " bytes, the card ends before the file does";
  }
  if (o.kept() && o.status == kVKStatusPartlyUnreadable) {
    return std::to_string(o.unreadable) + " bytes unreadable, zeros in the file";
  }
  switch (o.status) {
    case kVKStatusBeyondEnd: return "the file lies beyond the end of the card";
    case kVKStatusPartlyUnreadable: return "none of it could be read from the card";
    case kVKStatusWriteFailed: return "it could not be written into the folder (is the disk full?)";
    case kVKStatusAborted: return "stopped by the user";
    case kVKStatusAbortedMediaRemoved: return "the card was removed";
    default: return status_text(o.status);
  }
}

void print_recovery_outcomes(const std::string &folder, const OperationEnd &end) {
  auto relative = [&folder](const std::string &path) {
    // Strips the folder and its slash only when the path starts with them: with folder "/out",
    // "/out/Images/a.jpg" becomes "Images/a.jpg". Other paths are shown whole.
    return path.rfind(folder + "/", 0) == 0 ? path.substr(folder.size() + 1) : path;
  };
  // Each list is printed only when its count is positive. Its file lines are indented to sit under
  // the 8-wide count.
  if (end.cutShort > 0) {
    std::printf("%8" PRId64 " of them cut short (the card ends before they do):\n", end.cutShort);
    for (const VKRecoverOutcome &o : end.outcomes)
      if (o.kept() && o.status == kVKStatusBeyondEnd)
        std::printf("          %s  (%s)\n", printable(relative(o.file)).c_str(), outcome_text(o).c_str());
  }
  if (end.notRecovered > 0) {
    std::printf("%8" PRId64 " files not recovered:\n", end.notRecovered);
    for (const VKRecoverOutcome &o : end.outcomes)
      if (!o.kept()) std::printf("          %s  (%s)\n", printable(relative(o.path)).c_str(), outcome_text(o).c_str());
  }
}

}  // namespace cli
