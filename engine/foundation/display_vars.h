// Display variables: a small table of named counters and values that modules register once
// and then update while they run (for example a module's count of recognised file starts),
// listed by name and group for diagnostics. The table is the engine's
// (foundation/engine_state.h); the storage it hands out lives as long as the engine's state.
//
// Registration and listing take the progress lock. Modules update numeric values without a
// lock, through the atomic accessors below, while the lister may read them from another
// thread. Text values are set through display_var_set_text, which takes the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// Value types: 0 int8, 1 int16, 2 int32, 3 int64, 4 uint8, 5 uint16, 6 uint32, 7 uint64,
// 8 float, 9 double; a negative type -n is a text of n bytes (its NUL included).
enum DisplayVarType : int {
  kDvInt8 = 0, kDvInt16, kDvInt32, kDvInt64,
  kDvUInt8, kDvUInt16, kDvUInt32, kDvUInt64,
  kDvFloat, kDvDouble,
};

// Finds the variable called name, or creates it in group with the printf format, and returns
// through *out a pointer to its value storage (8 bytes, aligned for any numeric type; for a
// text, its n bytes of the text pool). Names are cut to 47 bytes (logged), groups to 31 and
// formats to 15. The format must hold exactly one conversion that fits the type: d i u x X o c
// with no length (or h, hh) for types of up to 32 bits, the same with l, ll or j for 64-bit
// types, f F e E g G a A for float and double, s for texts. 0, or -1 when a table or the pool
// is full, the type or format is unusable, or the name exists with another type.
int find_add_display_var(const char *name, int type, const char *group, const char *format, void **out);

// The names and formatted values (cut to 511 bytes) of every variable, without the group
// "DEBUG" unless includeDebug is set. Returns how many were listed.
int display_vars_list(int includeDebug, std::vector<std::string> &names, std::vector<std::string> &values);

// Sets a text variable (cut to fit its n bytes, at a character boundary).
void display_var_set_text(void *storage, const char *text);

// Lock-free access to a numeric variable's storage; T must match the registered type.
template <typename T>
inline std::atomic_ref<T> display_var_ref(void *storage) {
  static_assert(std::is_arithmetic_v<T>);
  return std::atomic_ref<T>(*static_cast<T *>(storage));
}
template <typename T>
inline void display_var_store(void *storage, T value) {
  display_var_ref<T>(storage).store(value, std::memory_order_relaxed);
}
template <typename T>
inline void display_var_add(void *storage, T n) {
  display_var_ref<T>(storage).fetch_add(n, std::memory_order_relaxed);
}
