// Points the engine log at a private file for one test and reads back what was written.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/belog.h"

class LogCapture {
 public:
  LogCapture() {
    belog_reset();
    belog_set_console(false);
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char &c : name) {
      if (c == '/') c = '_';
    }
    path_ = testing::TempDir() + "lv_progress_" + std::to_string(getpid()) + "_" + name + ".log";
    std::remove(path_.c_str());
    belog_set_file(path_.c_str());
  }
  ~LogCapture() {
    belog_reset();
    std::remove(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
  size_t count(const std::string &s) const {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
    return n;
  }

 private:
  std::string path_;
};
