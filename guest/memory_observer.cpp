// The process-wide memory-write observer.
#include "guest/memory_observer.h"

#include <atomic>

#include "platform/plat_time.h"

namespace {

std::atomic<const w32_memory_observer *> s_observer;
// Brackets under way. A begin counts itself before it reads the observer
// (both sequentially consistent), so a stop that removes the observer and
// then sees 0 here knows that no thread holds the old record any more.
std::atomic<uint64_t> s_open;

} // namespace

void w32_set_memory_observer(const w32_memory_observer *observer) { s_observer.store(observer); }

const w32_memory_observer *w32_memory_write_begin(void *address, uint64_t length)
{
    s_open.fetch_add(1);
    const w32_memory_observer *o = s_observer.load();
    if (!o || !o->begin) {
        s_open.fetch_sub(1);
        return nullptr;
    }
    o->begin(o->context, address, length);
    return o;
}

void w32_memory_write_end(const w32_memory_observer *token, void *address, uint64_t length)
{
    if (!token)
        return;
    if (token->end)
        token->end(token->context, address, length);
    s_open.fetch_sub(1);
}

void *w32_memory_invalidate(void *address, uint64_t length)
{
    const w32_memory_observer *o = s_observer.load(std::memory_order_acquire);
    if (!o)
        return nullptr;
    if (o->invalidate)
        return o->invalidate(o->context, address, length);
    return (void *)o;
}

uint64_t w32_memory_write_open(void) { return s_open.load(); }

uint64_t w32_memory_write_wait(uint32_t ms)
{
    const uint64_t deadline = plat_time_now_ns() + (uint64_t)ms * 1000000ull;
    uint64_t open = s_open.load();
    while (open && plat_time_now_ns() < deadline) {
        plat_time_sleep_ms(1);
        open = s_open.load();
    }
    return open;
}
