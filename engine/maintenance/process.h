// Running the system's disk tools: a program from an absolute path with an argument vector
// (never a shell), LC_ALL=C, optional text on its standard input, its standard output and
// standard error captured together, and a time limit after which it is killed.
#pragma once

#include <string>
#include <vector>

// The program's absolute path from the system folders (/usr/sbin, /sbin, /usr/bin, /bin),
// or "" when it is not installed.
std::string maint_find_program(const std::string &name);

struct ProcessRun {
  int exitCode = -1;      // the exit status, or -1 when it did not start or did not exit
  bool started = false;
  bool timedOut = false;  // killed after the time limit
  std::string output;     // standard output and standard error as they came
};

// Runs argv[0] (an absolute path) with argv. The output is read until the program closes it,
// then the program is waited for; timeoutMs (0: none) bounds the whole run.
ProcessRun maint_run(const std::vector<std::string> &argv, const std::string &input = std::string(),
                     int timeoutMs = 0);
