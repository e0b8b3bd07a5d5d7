// A table of calls up into a higher layer, installed by pointer and read without a lock.
#pragma once
#include <atomic>

template <typename Table>
class HookTable {
 public:
  // The table stays the caller's; NULL empties every slot.
  void set(const Table* table) { table_.store(table, std::memory_order_release); }

  // Calls a slot with a result; an empty slot answers dflt.
  template <auto Slot, typename R, typename... Args>
  R call(R dflt, Args... args) const {
    const Table* t = table_.load(std::memory_order_acquire);
    auto fn = t ? t->*Slot : nullptr;
    return fn ? fn(args...) : dflt;
  }

  // Calls a slot without a result; an empty slot does nothing.
  template <auto Slot, typename... Args>
  void run(Args... args) const {
    const Table* t = table_.load(std::memory_order_acquire);
    auto fn = t ? t->*Slot : nullptr;
    if (fn) fn(args...);
  }

 private:
  std::atomic<const Table*> table_{nullptr};
};
