// A small guest world with the write watch as the runtime wires it: the
// guest address space of support/guest_world.h, an arena of contiguous
// memory, and the fault entry first in the fault chain, handing write faults
// to the current tracker. Trackers are made over the contiguous views
// (xbox_GetContiguousViews) the way the runtime's attach makes them.
#pragma once
#include <cstdint>
#include <string>

#include "support/vk_fixture.h"

struct ml_guest_write_watch;

// Starts the guest world, stops its NV2A device threads (the test is then the
// only caller of a back end it registers), allocates arena_bytes of
// contiguous memory and registers the fault entry. 1 with *arena set (its guest address); 0 with
// the reason in *why.
int watch_world_start(uint32_t arena_bytes, uint32_t *arena, std::string *why);
// Unregisters the fault entry and stops the guest world.
void watch_world_stop(void);
// A tracker over the contiguous views, as the runtime's attach makes it; null
// on failure.
ml_guest_write_watch *contiguous_views_watch(void);
// The same, made the fault entry's.
ml_guest_write_watch *watch_world_watch(void);
// Takes the tracker from the fault entry and destroys it: 1 when destroyed
// (also for null), else what ml_guest_write_watch_destroy answered.
int watch_world_unwatch(ml_guest_write_watch *watch);

// A Vulkan test over the watched guest world (started once per suite) whose
// arena of WATCH_ARENA_BYTES at guest address s_arena is zeroed before each test.
class VkWatchWorldTest : public VkTest {
public:
    static constexpr uint32_t WATCH_ARENA_BYTES = 4u << 20;
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    static uint32_t s_arena;
    void SetUp() override;
};
