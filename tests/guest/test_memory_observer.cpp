// The memory-write observer: brackets and invalidation reach the installed
// record's callbacks, and do nothing without one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "guest/memory_observer.h"

namespace {

struct observer_log {
    int begins, ends, invalidates;
    void *address;
    uint64_t length;
};

void on_begin(void *context, void *address, uint64_t length)
{
    observer_log *log = (observer_log *)context;
    ++log->begins;
    log->address = address;
    log->length = length;
}

void on_end(void *context, void *address, uint64_t length)
{
    observer_log *log = (observer_log *)context;
    ++log->ends;
    log->address = address;
    log->length = length;
}

void *on_invalidate(void *context, void *address, uint64_t length)
{
    observer_log *log = (observer_log *)context;
    ++log->invalidates;
    log->address = address;
    log->length = length;
    return (char *)address + 1;
}

struct MemoryObserver : ::testing::Test {
    void TearDown() override { w32_set_memory_observer(nullptr); }
};

}  // namespace

TEST_F(MemoryObserver, WithoutObserverNothingIsCalled)
{
    char page[16];
    const w32_memory_observer *token = w32_memory_write_begin(page, sizeof page);
    EXPECT_EQ(token, nullptr);
    w32_memory_write_end(token, page, sizeof page);
    EXPECT_EQ(w32_memory_invalidate(page, sizeof page), nullptr);
}

TEST_F(MemoryObserver, BracketReachesTheInstalledObserver)
{
    observer_log log = {};
    const w32_memory_observer observer = {&log, on_begin, on_end, on_invalidate};
    w32_set_memory_observer(&observer);
    char page[64];

    const w32_memory_observer *token = w32_memory_write_begin(page + 8, 40);
    EXPECT_EQ(token, &observer);
    EXPECT_EQ(log.begins, 1);
    EXPECT_EQ(log.address, page + 8);
    EXPECT_EQ(log.length, 40u);
    EXPECT_EQ(log.ends, 0);

    w32_memory_write_end(token, page + 8, 40);
    EXPECT_EQ(log.ends, 1);
    EXPECT_EQ(log.length, 40u);

    EXPECT_EQ(w32_memory_invalidate(page, 3), page + 1);
    EXPECT_EQ(log.invalidates, 1);
    EXPECT_EQ(log.length, 3u);

    // A token opened before the observer went away still closes on its record.
    token = w32_memory_write_begin(page, 1);
    w32_set_memory_observer(nullptr);
    w32_memory_write_end(token, page, 1);
    EXPECT_EQ(log.begins, 2);
    EXPECT_EQ(log.ends, 2);
    EXPECT_EQ(w32_memory_write_begin(page, 1), nullptr);
    EXPECT_EQ(log.begins, 2);
}

TEST_F(MemoryObserver, MissingCallbacksAreSkipped)
{
    observer_log log = {};
    const w32_memory_observer observer = {&log, nullptr, nullptr, nullptr};
    w32_set_memory_observer(&observer);
    char page[8];
    // No begin ran, so the token names no observer and the end goes nowhere.
    const w32_memory_observer *token = w32_memory_write_begin(page, 8);
    EXPECT_EQ(token, nullptr);
    w32_memory_write_end(token, page, 8);
    // Without an invalidate callback the observer record itself is the answer.
    EXPECT_EQ(w32_memory_invalidate(page, 8), (void *)&observer);
    EXPECT_EQ(log.begins + log.ends + log.invalidates, 0);
}

// The token names the observer whose begin ran: an end goes there whatever is
// installed by then, and never to an observer that saw no begin.
TEST_F(MemoryObserver, EndsPairWithTheirBeginsAcrossInstalls)
{
    observer_log first = {}, second = {}, ends_only = {};
    const w32_memory_observer one = {&first, on_begin, on_end, nullptr};
    const w32_memory_observer two = {&second, on_begin, on_end, nullptr};
    const w32_memory_observer lone_end = {&ends_only, nullptr, on_end, nullptr};
    char page[16];

    w32_set_memory_observer(&one);
    const w32_memory_observer *a = w32_memory_write_begin(page, 4);
    w32_set_memory_observer(&two);
    const w32_memory_observer *b = w32_memory_write_begin(page, 8);
    w32_set_memory_observer(&lone_end);
    const w32_memory_observer *c = w32_memory_write_begin(page, 2);
    w32_set_memory_observer(nullptr);
    EXPECT_EQ(a, &one);
    EXPECT_EQ(b, &two);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(w32_memory_write_open(), 2u);
    w32_memory_write_end(c, page, 2);
    w32_memory_write_end(b, page, 8);
    w32_memory_write_end(a, page, 4);
    EXPECT_EQ(first.begins, 1);
    EXPECT_EQ(first.ends, 1);
    EXPECT_EQ(first.length, 4u);
    EXPECT_EQ(second.begins, 1);
    EXPECT_EQ(second.ends, 1);
    EXPECT_EQ(second.length, 8u);
    EXPECT_EQ(ends_only.ends, 0);
    EXPECT_EQ(w32_memory_write_open(), 0u);
}

// A stop waits for brackets still open (a file read on another thread) and
// learns how many stayed open when the wait runs out.
TEST_F(MemoryObserver, StopWaitsForOpenBrackets)
{
    observer_log log = {};
    const w32_memory_observer observer = {&log, on_begin, on_end, nullptr};
    w32_set_memory_observer(&observer);
    char page[16];
    const w32_memory_observer *token = w32_memory_write_begin(page, 16);
    w32_set_memory_observer(nullptr);
    EXPECT_EQ(w32_memory_write_wait(20), 1u) << "still open after the wait";
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        w32_memory_write_end(token, page, 16);
    });
    EXPECT_EQ(w32_memory_write_wait(10000), 0u);
    reader.join();
    EXPECT_EQ(log.ends, 1);
    EXPECT_EQ(w32_memory_write_wait(0), 0u);
}
