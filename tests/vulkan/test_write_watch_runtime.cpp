// How the renderer's runtime owns the write watch, on the real address space
// and the kernel's file reads: attach creates the tracker over the contiguous
// window and its alias (xbox_GetContiguousViews), keeps its observer record
// in static storage and installs it, and makes it the tracker of the fault
// entry that start-up registers first in the fault chain; stop removes the
// observer, waits briefly for file reads still inside a bracket and destroys
// the tracker, or leaves it serving faults when a bracket stays open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "guest/guest_vmem.h"
#include "guest/memory_observer.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_path.h"
#include "platform/plat_fault.h"
#include "platform/plat_fs.h"
#include "support/kernel_call.h"
#include "support/proc_maps.h"
#include "support/watch_world.h"
#include "vulkan/guest_write_watch.h"

namespace {

constexpr uint64_t PAGE = 4096;

// The runtime's side, as its attach and stop do it.
w32_memory_observer s_write_observer;                // `write_observer`
std::atomic<ml_guest_write_watch *> s_fault_watch;   // `fault_watch`

int runtime_write_fault(plat_fault_record *record, void *)
{
    ml_guest_write_watch *w = s_fault_watch.load(std::memory_order_acquire);
    return w && ml_guest_write_watch_fault(w, record->addr, ml_guest_write_fault_is_write(record))
               ? PLAT_FAULT_HANDLED
               : PLAT_FAULT_NOT_MINE;
}

ml_guest_write_watch *runtime_attach(void)
{
    ml_guest_write_watch *w = contiguous_views_watch();
    if (!w)
        return nullptr;
    s_write_observer = ml_guest_write_watch_observer(w);
    s_fault_watch.store(w);
    w32_set_memory_observer(&s_write_observer);
    return w;
}

// 1 destroyed, 0 left serving faults, -1 fatal for the runtime.
int runtime_stop(ml_guest_write_watch *w, uint32_t wait_ms)
{
    w32_set_memory_observer(nullptr);
    const int r = ml_guest_write_watch_shutdown(w, wait_ms);
    if (r == 1)
        s_fault_watch.store(nullptr);
    return r;
}

std::string s_game;

class WriteWatchRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kernel_call_boot());
        ASSERT_EQ(plat_fault_install(), 1);
        ASSERT_NE(plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, runtime_write_fault, nullptr),
                  0);
        s_game = kernel_call_dir() + "/wgame";
        plat_fs_mkdirs((s_game + "/media").c_str());
        xbox_path_init(s_game.c_str(), (kernel_call_dir() + "/wsave").c_str());
    }
    void SetUp() override
    {
        watch = runtime_attach();
        ASSERT_NE(watch, nullptr);
        block = xbox_ContiguousAlloc(4 * PAGE, PAGE);
        ASSERT_NE(block, 0u);
        window = g_xbox_mem_offset + block;
        alias = g_xbox_mem_offset + XBOX_TILED_VA + (block - XBOX_CONTIG_VA);
    }
    void TearDown() override
    {
        ml_guest_write_range_destroy(lease);
        if (s_fault_watch.load()) {
            EXPECT_EQ(runtime_stop(watch, 100), 1);
        }
        xbox_ContiguousFree(block);
    }
    // Reads the file into host memory through the kernel's read.
    uint32_t read_into(uint8_t *at, uint32_t length, int64_t offset)
    {
        const char *name = "D:\\media\\watched.bin";
        xbox_object_attributes oa = {0, {(uint16_t)strlen(name), (uint16_t)(strlen(name) + 1), name}, 0};
        xbox_io_status iosb = {};
        plat_handle h = 0;
        uint32_t status = xbox_NtCreateFile(&h, 0x80000000u, &oa, &iosb, nullptr, 0, 7, 1, 0x20);
        if (status)
            return status;
        status = xbox_NtReadFile(h, 0, nullptr, nullptr, &iosb, at, length, &offset);
        xbox_NtClose(h);
        return status ? status : (uint32_t)(iosb.information == length ? 0 : 0xBAD);
    }
    uint64_t faults()
    {
        ml_guest_write_stats s;
        ml_guest_write_watch_stats(watch, &s);
        return s.faults;
    }

    ml_guest_write_watch *watch = nullptr;
    ml_guest_write_range *lease = nullptr;
    uint32_t block = 0;
    uint8_t *window = nullptr, *alias = nullptr;
};

std::string perms_at(const void *p)
{
    proc_map_line l;
    return proc_maps_find(p, &l) ? l.perms.substr(0, 2) : "--";
}

} // namespace

// A file read into watched contiguous memory lands whole and is reported as a
// change. Inside the observer's bracket the read faults nowhere; without the
// observer the system call is refused and the file layer's bounce copy
// faults its way in. After a read inside the bracket, a rebase takes it as
// the baseline.
TEST_F(WriteWatchRuntime, FileReadsIntoWatchedContiguousMemory)
{
    std::string data(3 * PAGE, 0);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 13 + 7);
    FILE *f = fopen((s_game + "/media/watched.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);

    lease = ml_guest_write_range_create(watch, alias, 4 * PAGE);
    ASSERT_NE(lease, nullptr);
    ASSERT_EQ(ml_guest_write_range_changed(lease), 1);
    ASSERT_EQ(perms_at(window + PAGE), "r-");
    ASSERT_EQ(perms_at(alias + PAGE), "r-");

    const struct {
        const char *what;
        bool observed;
    } roads[] = {{"inside the observer's bracket", true}, {"through the bounce copy", false}};
    for (const auto &road : roads) {
        SCOPED_TRACE(road.what);
        w32_set_memory_observer(road.observed ? &s_write_observer : nullptr);
        memset(alias, 0, 4 * PAGE);  // through faults: the pages open
        ASSERT_EQ(ml_guest_write_range_changed(lease), 1);
        ASSERT_EQ(ml_guest_write_range_changed(lease), 0);
        const uint64_t before = faults();
        EXPECT_EQ(read_into(window + 100, (uint32_t)data.size(), 0), 0u);
        EXPECT_EQ(memcmp(alias + 100, data.data(), data.size()), 0);
        if (road.observed) {
            EXPECT_EQ(faults(), before) << "the kernel's write was the system's own";
        } else {
            EXPECT_GT(faults(), before);
        }
        EXPECT_EQ(w32_memory_write_open(), 0u);
        EXPECT_EQ(ml_guest_write_watch_open_brackets(watch), 0u);
        EXPECT_EQ(ml_guest_write_range_changed(lease), 1) << "the read changed the range";
        EXPECT_EQ(ml_guest_write_range_changed(lease), 0);
        EXPECT_EQ(perms_at(window + 2 * PAGE), "r-");
    }

    // The renderer's own write: bracketed, then rebased, is no change.
    w32_set_memory_observer(&s_write_observer);
    EXPECT_EQ(read_into(window + PAGE, 64, 10), 0u);
    ml_guest_write_range_rebase(lease);
    EXPECT_EQ(ml_guest_write_range_changed(lease), 0);
    EXPECT_EQ(memcmp(alias + PAGE, data.data() + 10, 64), 0);
}

// Stop while a file read is still inside its bracket on another thread: the
// tracker is left in place and keeps serving the writes of the guest; once
// the read ends, a later stop destroys it and every page is writable again.
TEST_F(WriteWatchRuntime, StopLeavesTheTrackerWhileAFileReadIsOpen)
{
    lease = ml_guest_write_range_create(watch, window, 2 * PAGE);
    ASSERT_NE(lease, nullptr);
    ASSERT_EQ(ml_guest_write_range_changed(lease), 1);
    std::atomic<int> stage{0};
    std::thread reader([&] {
        plat_fault_thread_init();
        const w32_memory_observer *token = w32_memory_write_begin(alias, 16);
        stage.store(1);
        while (stage.load() != 2)
            std::this_thread::yield();
        memset(window, 0x5A, 16);
        w32_memory_write_end(token, alias, 16);
    });
    while (stage.load() != 1)
        std::this_thread::yield();

    ml_guest_write_range_destroy(lease);
    lease = nullptr;
    EXPECT_EQ(runtime_stop(watch, 30), 0);
    ASSERT_EQ(s_fault_watch.load(), watch) << "the fault entry keeps its tracker";
    EXPECT_EQ(perms_at(window + PAGE), "r-");
    *(volatile uint32_t *)(alias + PAGE + 8) = 77;  // a guest write after the stop
    EXPECT_EQ(*(volatile uint32_t *)(window + PAGE + 8), 77u);
    EXPECT_EQ(perms_at(window + PAGE), "rw");

    stage.store(2);
    reader.join();
    EXPECT_EQ(window[15], 0x5A);
    EXPECT_EQ(runtime_stop(watch, 30), 1);
    EXPECT_EQ(s_fault_watch.load(), nullptr);
    EXPECT_EQ(perms_at(window), "rw");
    EXPECT_EQ(perms_at(alias), "rw");
}
