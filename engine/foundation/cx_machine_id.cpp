// The anonymous machine identifier.
#include "foundation/cx_machine_id.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "foundation/belog.h"
#include "foundation/cx_sha1.h"

namespace {

// Fixed for the life of the program: changing it renames every user's preview folder.
const uint8_t kSalt[24] = {0x4c, 0x75, 0x6d, 0x65, 0x6e, 0x76, 0x61, 0x75,
                           0x6c, 0x74, 0x2d, 0x9e, 0x37, 0x79, 0xb9, 0x7f,
                           0x4a, 0x7c, 0x15, 0x2d, 0xc3, 0x61, 0x08, 0xf5};

const char kFunction[] = "cx_machine_id_from_files";

// The first line of the file without surrounding white space; a machine id is 32 hex
// digits, so anything longer than a small bound is not one.
enum ReadResult { kRead, kCannotOpen, kNoIdentifier };

ReadResult read_identifier(const std::string &path, std::string &out, long &error) {
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = errno;
    return kCannotOpen;
  }
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof buf, file.get());
  std::string text(buf, n);
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.erase(end);
  size_t first = text.find_first_not_of(" \t");
  size_t last = text.find_last_not_of(" \t");
  if (first == std::string::npos || n == sizeof buf) {
    error = static_cast<long>(n);
    return kNoIdentifier;
  }
  out = text.substr(first, last - first + 1);
  return kRead;
}

}  // namespace

std::string cx_machine_id_from_files(const std::vector<std::string> &paths) {
  std::string id;
  ReadResult firstResult = kCannotOpen;
  long firstError = 0;
  for (size_t i = 0; i < paths.size(); i++) {
    long error = 0;
    ReadResult r = read_identifier(paths[i], id, error);
    if (r == kRead) break;
    if (i == 0) {
      firstResult = r;
      firstError = error;
    }
    id.clear();
  }
  if (id.empty()) {
    const char *path = paths.empty() ? "machine-id" : paths[0].c_str();
    if (firstResult == kCannotOpen)
      trace_report("%s: Couldn't open %s\n", kFunction, path);
    else
      trace_report("%s: Couldn't find %s (%ld)\n", kFunction, path, firstError);
    return std::string();
  }
  uint8_t digest[CC_SHA1_DIGEST_LENGTH];
  CC_SHA1_CTX ctx;
  if (CC_SHA1_Init(&ctx) != 0) return std::string();
  CC_SHA1_Update(&ctx, id.data(), id.size());
  CC_SHA1_Update(&ctx, kSalt, sizeof kSalt);
  if (CC_SHA1_Final(digest, &ctx) != 0) return std::string();
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < CC_SHA1_DIGEST_LENGTH; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10 || i == 16) out += '-';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string cx_machine_id() {
  return cx_machine_id_from_files({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}
