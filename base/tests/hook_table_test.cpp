// The one table of calls up: registered slots are called, empty ones answer their not-set default
// and log once, and the table names the slots a registration left empty.
#include "base/hooks/hook_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace {

typedef struct {
  int (*open_door)(int door);
  void (*ring)(void);
  int (*count)(void);
} DOOR_HOOKS_S;

constexpr auto kSlots = HOOK_SLOTS(DOOR_HOOKS_S, open_door, ring, count);

int g_rings = 0;

const DOOR_HOOKS_S kUnset = {
    HOOK_UNSET(open_door, -1),
    HOOK_UNSET(ring),
    HOOK_UNSET(count, 0),
};

// Tables live as long as the program, as the owners' do: hook_tables() lists them.
HookTable<DOOR_HOOKS_S>& make(const char* owner, const DOOR_HOOKS_S& unset = kUnset) {
  return *new HookTable<DOOR_HOOKS_S>(owner, unset, kSlots);
}

std::vector<std::string> names(const std::vector<const char*>& v) {
  return {v.begin(), v.end()};
}

TEST(HookTable, EmptySlotsAnswerTheirDefaultsAndAreNamed) {
  auto& t = make("door");
  EXPECT_EQ(t.get().open_door(1), -1);
  t.get().ring();
  EXPECT_EQ(t.get().count(), 0);
  EXPECT_EQ(names(t.empty_slots()), (std::vector<std::string>{"open_door", "ring", "count"}));

  // A partly filled registration: only the missing slots are reported, by name.
  const DOOR_HOOKS_S some{
      .open_door = [](int d) { return d * 10; }, .ring = nullptr, .count = nullptr};
  t.set(&some);
  EXPECT_EQ(t.get().open_door(2), 20);
  EXPECT_EQ(t.get().count(), 0);
  EXPECT_EQ(names(t.empty_slots()), (std::vector<std::string>{"ring", "count"}));

  const DOOR_HOOKS_S all = {
      .open_door = [](int d) { return d; },
      .ring = [] { ++g_rings; },
      .count = [] { return 7; },
  };
  t.set(&all);
  t.get().ring();
  EXPECT_EQ(g_rings, 1);
  EXPECT_TRUE(t.empty_slots().empty());
  EXPECT_TRUE(t.slots_without_default().empty());

  // NULL brings every default back.
  t.set(nullptr);
  EXPECT_EQ(t.get().count(), 0);
  EXPECT_EQ(t.empty_slots().size(), 3u);
}

TEST(HookTable, TheRegisteredTableIsACopy) {
  auto& t = make("door");
  DOOR_HOOKS_S mine{.open_door = [](int) { return 5; }, .ring = nullptr, .count = nullptr};
  t.set(&mine);
  mine.open_door = nullptr;
  EXPECT_EQ(t.get().open_door(0), 5);
}

TEST(HookTable, ATableWithoutADefaultIsFound) {
  const DOOR_HOOKS_S half = {HOOK_UNSET(open_door, -1), .ring = nullptr, HOOK_UNSET(count, 0)};
  auto& t = make("half", half);
  EXPECT_EQ(names(t.slots_without_default()), (std::vector<std::string>{"ring"}));
}

TEST(HookTable, EveryTableIsListed) {
  auto& t = make("listed door");
  const auto all = hook_tables();
  EXPECT_NE(std::find(all.begin(), all.end(), &t), all.end());
}

// Readers on other threads while the table is replaced: each call sees a whole table.
TEST(HookTable, ReplacingWhileOthersCall) {
  auto& t = make("door");
  static const DOOR_HOOKS_S a{
      .open_door = [](int) { return 1; }, .ring = [] {}, .count = [] { return 1; }};
  static const DOOR_HOOKS_S b{
      .open_door = [](int) { return 2; }, .ring = [] {}, .count = [] { return 2; }};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const int r = t.get().open_door(0);
      EXPECT_TRUE(r == -1 || r == 1 || r == 2);
    }
  });
  for (int i = 0; i < 2000; ++i) t.set(i % 2 ? &a : &b);
  stop = true;
  reader.join();
}

}  // namespace
