// Files for tests: a private temporary folder that is removed with its contents, and whole-file
// reads and writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace lvtest {

class TempDir {
 public:
  // mkdtemp swaps the six X's for a unique suffix and makes the folder in the system temp folder.
  // If it fails, path_ stays empty, and path() and the joins below then give bare relative names.
  explicit TempDir(const char *prefix = "lv-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // The error_code form of remove_all never throws from the destructor, so a folder that cannot be
  // removed is left behind without a report.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted because every copy would remove the same folder when it ends.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // dir / "a.bin" gives the full path inside the folder as a string.
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }
  std::string file(const char *name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that is missing or unreadable yields an empty string, because nothing can be read from
// the failed stream.
inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A missing file gives an empty vector. The bytes come back exactly as stored, since the stream is
// opened in binary mode.
inline std::vector<uint8_t> read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_all(const std::string &path, const std::vector<uint8_t> &bytes) {
  // trunc drops any earlier contents, so the file holds exactly these bytes afterwards.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lvtest
