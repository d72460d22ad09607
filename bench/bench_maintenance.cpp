// Card maintenance speed on a loop device: the card test's reads against
// `dd iflag=direct bs=1M` of the same device, and the secure overwrite's writes against
// `dd oflag=direct conv=fdatasync bs=1M`. Targets: the test at 95% or more of dd's read rate, the overwrite
// at 90% or more of its write rate. Needs root and a loop device; says so and stops otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/belog.h"
#include "maintenance/format.h"
#include "maintenance/process.h"
#include "maintenance/target.h"

namespace {

double seconds_of(const std::function<void()> &work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  belog_set_console(false);
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 512) << 20;
  char pattern[] = "/var/tmp/lv-bench-maint-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0 || ftruncate(fd, size) != 0) {
    std::printf("bench_maintenance: cannot make an image file in /var/tmp\n");
    return 0;
  }
  close(fd);
  std::string image = pattern;
  std::string losetup = maint_find_program("losetup");
  ProcessRun attach = losetup.empty() ? ProcessRun() : maint_run({losetup, "--find", "--show", image}, "", 20000);
  if (attach.exitCode != 0) {
    std::printf("bench_maintenance: no loop device here (%s); skipped\n", attach.output.c_str());
    unlink(image.c_str());
    return 0;
  }
  std::string device = attach.output.substr(0, attach.output.find('\n'));
  std::string dd = maint_find_program("dd");
  const double mib = static_cast<double>(size) / (1 << 20);
  std::string count = std::to_string(size >> 20);

  // A first pass fills the image file, so that no measured pass allocates its blocks. Then
  // three rounds, each side taking turns, and the best time of each: the machine is shared.
  maint_run({dd, "if=/dev/zero", "of=" + device, "bs=1M", "count=" + count, "oflag=direct"}, "", 600000);
  MaintPolicy policy;
  policy.allowLoop = true;
  MaintTarget target;
  std::string why;
  if (maint_resolve(CXDiskRoots(), device, policy, &target, &why) != 0) {
    std::printf("bench_maintenance: %s\n", why.c_str());
  }
  VerifyCounters counters;
  double ddWrite = 1e9, shred = 1e9, ddRead = 1e9, test = 1e9;
  for (int round = 0; round < 3; round++) {
    ddWrite = std::min(ddWrite, seconds_of([&] {
      // Flushed at the end as the overwrite is: only then is the card written.
      maint_run({dd, "if=/dev/zero", "of=" + device, "bs=1M", "count=" + count, "oflag=direct", "conv=fdatasync"}, "",
                600000);
    }));
    shred = std::min(shred, seconds_of([&] {
      int out = open(device.c_str(), O_WRONLY | O_EXCL | O_DIRECT | O_CLOEXEC);
      if (out >= 0) {
        shred_zero(out, size, shred_system_io(), nullptr);
        close(out);
      }
    }));
    ddRead = std::min(ddRead, seconds_of([&] {
      maint_run({dd, "if=" + device, "of=/dev/null", "bs=1M", "iflag=direct"}, "", 600000);
    }));
    if (!target.path.empty()) {
      counters = VerifyCounters();
      test = std::min(test, seconds_of([&] { maint_test(CXDiskRoots(), target, MaintCallbacks(), &counters); }));
    }
  }
  std::printf("device %s, %.0f MiB\n", device.c_str(), mib);
  std::printf("  overwrite:  dd oflag=direct,fdatasync %8.1f MiB/s   shred_zero %8.1f MiB/s   (%.0f%% of dd)\n",
              mib / ddWrite, mib / shred, 100.0 * ddWrite / shred);
  if (!target.path.empty()) {
    std::printf("  card test:  dd iflag=direct bs=1M %8.1f MiB/s   card test  %8.1f MiB/s   (%.0f%% of dd, %llu bad)\n",
                mib / ddRead, mib / test, 100.0 * ddRead / test, static_cast<unsigned long long>(counters.bad));
  }
  maint_run({losetup, "-d", device}, "", 20000);
  unlink(image.c_str());
  return 0;
}
