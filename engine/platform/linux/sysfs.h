// Small readers of sysfs attribute files shared by the device-layer sources.
//
// Attribute files are tiny; every read is bounded, and numbers are parsed strictly so that a
// damaged or fake tree gives "unknown" rather than a wrong value.
#pragma once

#include <cstdint>
#include <string>

namespace sysfs {

// The file's text, at most maxBytes of it; false when it cannot be read.
bool read_text(const std::string &path, std::string *out, size_t maxBytes = 4096);
// The text with blanks and line ends cut at both ends.
std::string trim(const std::string &text);
// A decimal number in [0, INT64_MAX]; false for anything else.
bool read_int(const std::string &path, int64_t *out);
// "MAJOR:MINOR".
bool read_devno(const std::string &path, unsigned *major, unsigned *minor);
// The resolved path, or path itself when it cannot be resolved.
std::string resolve(const std::string &path);
bool exists(const std::string &path);
// The last component of a path.
std::string base_name(const std::string &path);
// udev knows devices only on the real tree with its database present.
bool udev_usable(const std::string &sysRoot);

}  // namespace sysfs
