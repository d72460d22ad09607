// The engine's state records (see engine_state.h).
//
// A lookup is two loads (the state in use, then its slot); only the first use of a slot in a
// state takes the lock.
#include "foundation/engine_state.h"

#include <atomic>
#include <mutex>
#include <new>

struct EngineState {
  std::mutex mutex;  // held while a record is made
  std::atomic<void *> records[kStateSlots]{};
  void (*free_record[kStateSlots])(void *){};
};

namespace {

EngineState *process_state() {
  // Never freed: threads of the process may still look a record up during exit.
  static EngineState *state = new EngineState;
  return state;
}

std::atomic<EngineState *> g_current{nullptr};

}  // namespace

EngineState *engine_state_new() { return new (std::nothrow) EngineState; }

void engine_state_free(EngineState *state) {
  if (state == nullptr || state == process_state()) return;
  EngineState *before = engine_state_use(state);
  // Upper layers first; a destructor that touches a slot freed already makes it again, so the
  // pass repeats until every slot is empty.
  bool any = true;
  while (any) {
    any = false;
    for (int i = kStateSlots - 1; i >= 0; --i) {
      void *record = state->records[i].exchange(nullptr);
      if (record == nullptr) continue;
      any = true;
      state->free_record[i](record);
    }
  }
  engine_state_use(before == state ? nullptr : before);
  delete state;
}

EngineState *engine_state_use(EngineState *state) {
  EngineState *before = g_current.exchange(state);
  return before != nullptr ? before : process_state();
}

EngineState *engine_state_current() {
  EngineState *state = g_current.load(std::memory_order_acquire);
  return state != nullptr ? state : process_state();
}

void *engine_state_slot(EngineStateSlot slot, void *(*make)(), void (*free_record)(void *)) {
  EngineState *state = engine_state_current();
  void *record = state->records[slot].load(std::memory_order_acquire);
  if (record != nullptr) return record;
  std::lock_guard<std::mutex> lock(state->mutex);
  record = state->records[slot].load(std::memory_order_acquire);
  if (record == nullptr) {
    record = make();
    state->free_record[slot] = free_record;
    state->records[slot].store(record, std::memory_order_release);
  }
  return record;
}
