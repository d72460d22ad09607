// Path helpers for stored and displayed paths: joining, dropping the last component and
// splitting into components, with the separator picked by a style:
//
//     0, 2  backslash (style 2 also knows the "\\?\" and "\\" prefixes of long and network
//           paths)
//     1     slash (also the separator of settings keys)
//
// They work on text only and never touch the file system; paths may be of any length.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum { CX_PATH_STYLE_WINDOWS = 0, CX_PATH_STYLE_POSIX = 1, CX_PATH_STYLE_WINDOWS_LONG = 2 };

// Appends the separator unless path is empty or already ends with it, then the component.
std::string cx_path_join(const std::string &path, const std::string &component, int style);
// Drops one trailing separator, then everything from the last separator on; with no
// separator left the result is empty. Style 1 keeps a leading "/"; style 2 keeps a "\\?\"
// or "\\" prefix out of the cut.
std::string cx_path_delete_last_component(const std::string &path, int style);
// The non-empty components. Style 2 puts a "\\?\" or "\\" prefix in front of the first
// component; style 1 gives "/" as the first component of an absolute path.
std::vector<std::string> cx_path_components(const std::string &path, int style);
// The last component, or nothing when there is none.
std::optional<std::string> cx_path_last_component(const std::string &path, int style);
