// FAT images made by the real tools at test time: mkfs.fat formats, mtools fills and lists,
// sfdisk partitions. The helpers quote every argument; tests skip when a tool is missing.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fattools {

inline std::string q(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline int run(const std::string &cmd) {
  std::string full = "MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1";
  return std::system(full.c_str());
}

inline std::string capture(const std::string &cmd) {
  std::string full = "MTOOLS_SKIP_CHECK=1 " + cmd + " 2>/dev/null";
  std::string out;
  FILE *p = popen(full.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool have_tools() {
  return std::system("{ command -v mkfs.fat && command -v mcopy && command -v mdir && "
                     "command -v sfdisk; } >/dev/null 2>&1") == 0;
}

// A FAT volume of kib KiB at path (bits 12, 16 or 32); extra: more mkfs.fat options.
inline bool mkfs(const std::string &path, int bits, int kib, const std::string &extra = "") {
  std::remove(path.c_str());
  return run("mkfs.fat -C -F " + std::to_string(bits) + " " + extra + " " + q(path) + " " +
             std::to_string(kib)) == 0;
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Deterministic content of n bytes.
inline std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

// img may carry "@@offset" for a partition. Paths are "::/A/B".
inline bool mcopy_in(const std::string &img, const std::string &local, const std::string &dest) {
  return run("mcopy -o -i " + q(img) + " " + q(local) + " " + q(dest)) == 0;
}
inline bool mmd(const std::string &img, const std::string &dir) {
  return run("mmd -i " + q(img) + " " + q(dir)) == 0;
}
inline bool mdel(const std::string &img, const std::string &file) {
  return run("mdel -i " + q(img) + " " + q(file)) == 0;
}
inline std::string mtype(const std::string &img, const std::string &file) {
  return capture("mcopy -n -i " + q(img) + " " + q(file) + " -");
}

// Every path of the volume as mtools lists it ("/DCIM/", "/DCIM/IMG.JPG"), "." and ".."
// left out.
inline std::set<std::string> mdir_paths(const std::string &img) {
  std::set<std::string> out;
  std::string text = capture("mdir -/ -b -a -i " + q(img) + " ::/");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("::", 0) != 0) continue;
    line = line.substr(2);
    if (line.size() >= 2 && (line.ends_with("/./") || line.ends_with("/../"))) continue;
    out.insert(line);
  }
  return out;
}

// The free bytes mdir reports ("20 903 936 bytes free"); -1 when it says nothing.
inline long long mdir_free_bytes(const std::string &img) {
  std::string text = capture("mdir -i " + q(img) + " ::/");
  size_t end = text.find(" bytes free");
  if (end == std::string::npos) return -1;
  size_t begin = text.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string digits;
  for (size_t i = begin; i < end; ++i)
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  return digits.empty() ? -1 : std::stoll(digits);
}

// Makes a file of fragments: GAPn files are written, the rest of the volume is filled but
// for `spare` bytes, every other GAP is deleted, and then `size` bytes are written to dest,
// which must take the freed gaps. The filler stays as FILLER.BIN.
inline bool make_fragmented(const std::string &img, const std::string &scratch,
                            const std::string &dest, size_t size, unsigned seed) {
  for (int i = 0; i < 6; ++i) {
    write_file(scratch, content(2000, 500 + i));
    if (!mcopy_in(img, scratch, "::/GAP" + std::to_string(i) + ".BIN")) return false;
  }
  long long free_bytes = mdir_free_bytes(img);
  if (free_bytes < 0) return false;
  long long filler = free_bytes - 4096;
  write_file(scratch, content(filler > 0 ? size_t(filler) : 0, 999));
  if (!mcopy_in(img, scratch, "::/FILLER.BIN")) return false;
  for (int i = 0; i < 6; i += 2)
    if (!mdel(img, "::/GAP" + std::to_string(i) + ".BIN")) return false;
  write_file(scratch, content(size, seed));
  return mcopy_in(img, scratch, dest);
}

}  // namespace fattools
