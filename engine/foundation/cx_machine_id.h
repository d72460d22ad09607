// The anonymous machine identifier: a stable, non-reversible name for this machine, used to
// name the preview folder. It is the SHA-1 of the system's machine id and a fixed salt, as
// upper-case hexadecimal in groups of 8-4-4-4-12-8 digits.
#pragma once

#include <string>
#include <vector>

// From /etc/machine-id, else /var/lib/dbus/machine-id. Empty when neither holds an
// identifier (reported); callers then fall back to a fixed name.
std::string cx_machine_id();
// The same from the first of the given files that holds an identifier.
std::string cx_machine_id_from_files(const std::vector<std::string> &paths);
