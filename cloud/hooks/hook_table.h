// A table of hooks through which the cloud connection calls up into a subsystem above it. The
// upper side registers its table; callers take a copy, so a table replaced while a thread calls
// through it never changes under that call. A slot left empty keeps its not-set default.
#pragma once

#include <mutex>

// Logs "<name>: hook not set" the first time a not-set default runs for that name.
void iot_hook_unset(const char* name);

template <typename T>
class IotHookTable {
 public:
  explicit IotHookTable(const T& unset) : unset_(unset), cur_(unset) {}

  // Copies the registered table, every slot of T named once; NULL brings back the defaults.
  template <typename... M>
  void set(const T* hooks, M T::*... slots) {
    static_assert(sizeof...(M) * sizeof(void (*)()) == sizeof(T), "every slot is named once");
    T next = unset_;
    if (hooks) ((next.*slots = hooks->*slots ? hooks->*slots : unset_.*slots), ...);
    std::lock_guard lock(mu_);
    cur_ = next;
  }

  T get() const {
    std::lock_guard lock(mu_);
    return cur_;
  }

 private:
  const T unset_;
  mutable std::mutex mu_;
  T cur_;
};

// The one table of hooks of type T, made on first use and never destroyed: hooks may still be
// called while the process exits.
template <typename T>
IotHookTable<T>& iot_hook_table_of(const T& unset) {
  static IotHookTable<T>& t = *new IotHookTable<T>(unset);
  return t;
}
