// The state an engine keeps in its modules: one plain record per module that keeps any (the
// internal bus's observers, the settings file, the media list, the scan slots ...), all of them
// held by one EngineState.
//
// VKEngineCreate makes an EngineState and puts it in use; VKEngineDestroy frees it, and with
// it every record, and puts the one in use before back (engines end in the reverse order of
// their creation). Most of the engine's calls carry no engine handle, so a module finds its
// record through the state in use (engine_state_record). Code that runs without an engine uses
// the process's own state, made on first use and never freed; a test makes a fresh state for
// its life instead of emptying shared records (EngineStateScope below).
//
// A record is made on its module's first use in a state and freed with the state, in the
// reverse order of the slots below: the slots run from the lowest layer to the highest, so a
// record's destructor may still use the records of the slots before it (the scan slots free
// their contexts while the media list lives; the media close their files while the disk
// images and virtual files live).
//
// Not kept here, with their reasons: the engine log (one sink per process, opened per
// workspace), the registry of CX classes (static descriptors, the same for every engine), the
// host's notification centre (the host adds its observers without an engine in hand).
#pragma once

enum EngineStateSlot : int {
  kStateBus,            // foundation/notify.cpp: the internal bus's observers and holds
  kStateVFiles,         // foundation/fileobj_vfile.cpp: the virtual files
  kStateDiskImages,     // media/diskimage.cpp: the disk images opened as virtual files
  kStateMedia,          // media/media.cpp: the media list and its poster
  kStateScans,          // scan/scan_ctx.cpp: the scan slots and their contexts
  kStateReattach,       // scan/reattach.cpp: the devices reported removed
  kStateScanDriver,     // scan/driver.cpp: the running scan, the suspend record, workspaces
  kStateCatalogBuild,   // catalog/catbuild.cpp: the folder tree and writer of a catalog build
  kStateSlots,          // number of slots
};

struct EngineState;

// A new, empty state; null when memory is short.
EngineState *engine_state_new();
// Frees the records (upper layers first, with the state in use meanwhile) and the state; the
// state in use before is in use again after (the process's own, when it was this one). No
// operation may be running on it. The process's own state is never freed.
void engine_state_free(EngineState *state);
// Puts a state in use (null: the process's own); returns the one in use before.
EngineState *engine_state_use(EngineState *state);
// The state in use (never null).
EngineState *engine_state_current();

// The record of a slot in the state in use, made with make() on first use and freed with
// free_record() with the state. Safe from any thread.
void *engine_state_slot(EngineStateSlot slot, void *(*make)(), void (*free_record)(void *));

// The record of type T (default-constructed, destroyed with the state) of a slot.
template <typename T>
T &engine_state_record(EngineStateSlot slot) {
  return *static_cast<T *>(engine_state_slot(
      slot, []() -> void * { return new T; }, [](void *p) { delete static_cast<T *>(p); }));
}

// Puts a fresh state in use for the scope's life, and frees it at the end (tests, benchmarks,
// tools that run the engine's modules without an engine).
class EngineStateScope {
 public:
  EngineStateScope() : mine_(engine_state_new()), before_(engine_state_use(mine_)) {}
  ~EngineStateScope() {
    EngineState *current = engine_state_use(before_);
    if (current != mine_) engine_state_use(current);
    engine_state_free(mine_);
  }
  EngineStateScope(const EngineStateScope &) = delete;
  EngineStateScope &operator=(const EngineStateScope &) = delete;

  // Frees the state and puts a fresh one in its place: what a program that starts again
  // finds (tests of what is kept on disk).
  void renew() {
    EngineState *old = mine_;
    EngineState *current = engine_state_use(before_);
    engine_state_free(old);
    mine_ = engine_state_new();
    engine_state_use(current == old ? mine_ : current);
  }

 private:
  EngineState *mine_;
  EngineState *before_;
};
