// The memory-write observer: brackets and invalidation reach the installed
// record's callbacks, and do nothing without one.
#include <gtest/gtest.h>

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
    const w32_memory_observer *token = w32_memory_write_begin(page, 8);
    EXPECT_EQ(token, &observer);
    w32_memory_write_end(token, page, 8);
    // Without an invalidate callback the observer record itself is the answer.
    EXPECT_EQ(w32_memory_invalidate(page, 8), (void *)&observer);
    EXPECT_EQ(log.begins + log.ends + log.invalidates, 0);
}
