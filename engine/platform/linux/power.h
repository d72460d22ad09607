// Keeping the machine awake while the engine works.
//
// A counted assertion: the first count takes a systemd-logind "sleep:idle" inhibitor lock
// over the system bus and keeps its descriptor; the last release closes it, which ends the
// lock. Where no logind answers (containers, CI) the assertion does nothing and says so once
// in the log. Counts nest and may come from several threads.
#pragma once

#include <mutex>

namespace NB {

class Power {
 public:
  Power() = default;
  ~Power();  // drops a lock still held
  Power(const Power &) = delete;
  Power &operator=(const Power &) = delete;

  void retain();
  void release();  // a release without a count does nothing
  int count() const;
  // Whether an inhibitor lock is held now.
  bool inhibiting() const;

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  int fd_ = -1;
  bool reported_ = false;
};

}  // namespace NB
