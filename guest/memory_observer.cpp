// The process-wide memory-write observer.
#include "guest/memory_observer.h"

#include <atomic>

static std::atomic<const w32_memory_observer *> s_observer;

void w32_set_memory_observer(const w32_memory_observer *observer)
{
    s_observer.store(observer, std::memory_order_release);
}

const w32_memory_observer *w32_memory_write_begin(void *address, uint64_t length)
{
    const w32_memory_observer *o = s_observer.load(std::memory_order_acquire);
    if (o && o->begin)
        o->begin(o->context, address, length);
    return o;
}

void w32_memory_write_end(const w32_memory_observer *token, void *address, uint64_t length)
{
    if (token && token->end)
        token->end(token->context, address, length);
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
