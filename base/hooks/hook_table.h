// The one way a lower layer calls up: it owns a table of hooks, the layer above fills it in one
// registration with named members, and a slot left empty answers its not-set default, which logs
// "<slot>: hook not set" the first time it runs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

// One slot of a table: its member name and where it lies in the record.
struct HookSlot {
  const char* name;
  size_t offset;
};

// Logs "<name>: hook not set" the first time it is called for that name.
void hook_unset(const char* name);

// What every table shows of itself, for the check that a program fills every slot.
class HookTableBase {
 public:
  const char* owner() const { return owner_; }
  // Names of the slots the registered table left empty (all of them before a registration).
  virtual std::vector<const char*> empty_slots() const = 0;
  // Names of the slots without a not-set default: a fault of the owner's table.
  virtual std::vector<const char*> slots_without_default() const = 0;

 protected:
  explicit HookTableBase(const char* owner);
  const char* owner_;
};

// Every table linked into the program, in the order they were made.
std::vector<const HookTableBase*> hook_tables(void);

void hook_slots_not_named_once(void);  // never defined: reached only in a bad HOOK_SLOTS list

// The slot list of a table, checked while compiling: every slot named exactly once.
template <typename T, size_t N>
consteval std::array<HookSlot, N> hook_slots(std::array<HookSlot, N> slots) {
  if (N * sizeof(void (*)()) != sizeof(T)) hook_slots_not_named_once();
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (slots[i].offset == slots[j].offset) hook_slots_not_named_once();
  return slots;
}

#define HOOK_PARENS_ ()
#define HOOK_EXPAND_(...) HOOK_EXPAND3_(HOOK_EXPAND3_(HOOK_EXPAND3_(HOOK_EXPAND3_(__VA_ARGS__))))
#define HOOK_EXPAND3_(...) HOOK_EXPAND2_(HOOK_EXPAND2_(HOOK_EXPAND2_(HOOK_EXPAND2_(__VA_ARGS__))))
#define HOOK_EXPAND2_(...) HOOK_EXPAND1_(HOOK_EXPAND1_(HOOK_EXPAND1_(HOOK_EXPAND1_(__VA_ARGS__))))
#define HOOK_EXPAND1_(...) __VA_ARGS__
#define HOOK_SLOT_EACH_(T, m, ...) \
  HookSlot{#m, offsetof(T, m)}, __VA_OPT__(HOOK_SLOT_AGAIN_ HOOK_PARENS_(T, __VA_ARGS__))
#define HOOK_SLOT_AGAIN_() HOOK_SLOT_EACH_

// HOOK_SLOTS(RECORD_S, slot_a, slot_b, ...): the record's slot list; a slot missing or named
// twice does not compile.
#define HOOK_SLOTS(T, ...) \
  hook_slots<T>(std::to_array<HookSlot>({HOOK_EXPAND_(HOOK_SLOT_EACH_(T, __VA_ARGS__))}))

// A slot's not-set default in a designated initializer: HOOK_UNSET(slot, answer), or
// HOOK_UNSET(slot) for a slot without a result. The answer has the slot's result type.
#define HOOK_UNSET(slot, ...) \
  .slot = [](auto...) {       \
    hook_unset(#slot);        \
    return __VA_ARGS__;       \
  }

// A table lives as long as the program (at namespace scope, or made with new and kept): hooks may
// still be called while the process exits, and hook_tables() lists it.
template <typename T>
class HookTable final : public HookTableBase {
 public:
  // The defaults and the slot list stay the owner's (static tables).
  HookTable(const char* owner, const T& unset, std::span<const HookSlot> slots)
      : HookTableBase(owner), unset_(unset), slots_(slots) {}

  // Copies the registered table; its empty slots keep their not-set defaults, and NULL brings
  // every default back. A call already running through the old table finishes with it.
  void set(const T* hooks) {
    auto* next = new Node{unset_, nullptr};
    if (hooks) {
      for (const HookSlot& s : slots_)
        if (slot_of(*hooks, s)) std::memcpy(at(next->table, s), at(*hooks, s), sizeof(void (*)()));
    }
    // Old copies stay: another thread may still be calling through one.
    next->prev = cur_.load(std::memory_order_relaxed);
    while (!cur_.compare_exchange_weak(next->prev, next, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
  }

  // The registered table, every slot callable; one load, no lock.
  const T& get() const {
    const Node* n = cur_.load(std::memory_order_acquire);
    return n ? n->table : unset_;
  }

  std::vector<const char*> empty_slots() const override {
    std::vector<const char*> out;
    const T& t = get();
    for (const HookSlot& s : slots_)
      if (slot_of(t, s) == slot_of(unset_, s)) out.push_back(s.name);
    return out;
  }

  std::vector<const char*> slots_without_default() const override {
    std::vector<const char*> out;
    for (const HookSlot& s : slots_)
      if (!slot_of(unset_, s)) out.push_back(s.name);
    return out;
  }

 private:
  struct Node {
    T table;
    Node* prev;
  };

  static const void* at(const T& t, const HookSlot& s) {
    return reinterpret_cast<const char*>(&t) + s.offset;
  }
  static void* at(T& t, const HookSlot& s) { return reinterpret_cast<char*>(&t) + s.offset; }
  static void (*slot_of(const T& t, const HookSlot& s))() {
    void (*fn)();
    std::memcpy(&fn, at(t, s), sizeof fn);
    return fn;
  }

  const T unset_;
  const std::span<const HookSlot> slots_;
  std::atomic<Node*> cur_{nullptr};
};
