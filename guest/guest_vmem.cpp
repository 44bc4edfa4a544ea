// Guest heap, contiguous page allocator, physical-name notes and the extended
// virtual memory area. See guest_vmem.h for the interfaces.
#include "guest/guest_vmem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"
#include "platform/plat_vmem.h"

namespace {

constexpr uint32_t PAGE = 4096;
constexpr uint32_t LOW_PAGES = 32768;  // pages of the low 128 MiB (name maps)

// Smallest power of two at or above v (v >= 1), in 64 bits so that no guest
// value wraps.
uint64_t pow2_at_least(uint64_t v)
{
    uint64_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

void guest_zero(uint32_t va, uint64_t bytes) { memset(g_xbox_mem_offset + va, 0, bytes); }

uint8_t s_ram_names[LOW_PAGES];
uint8_t s_image_names[LOW_PAGES];

void name_store(uint8_t *map, uint32_t page, uint8_t v) { __atomic_store_n(&map[page], v, __ATOMIC_RELAXED); }

// ---- Guest heap ----------------------------------------------------------------------------------

constexpr int HEAP_TABLE = 65536;  // blocks the heap keeps track of, at most
constexpr int HEAP_LOG_FIRST = 32;
constexpr uint32_t HEAP_LOG_EVERY = 512;
constexpr int HEAP_HISTOGRAM = 256;
constexpr uint32_t LIVE_FIRST_SLOTS = 1024;
constexpr uint32_t PREFETCH_BYTES = 256;  // of a reused block, fetched before it is zeroed

// The heap keeps its live blocks in a hash table by address and its free
// blocks, in address order, in a shallow two-level index: leaves of up to 64
// blocks each (addresses and sizes in arrays of their own, so that a search
// reads them in a few cache lines), a directory of the leaves in address
// order with each leaf's first address and largest size, and the largest size
// of every 64 leaves. The first free block that fits is found by skipping the
// groups and leaves whose largest block is too small. A leaf that falls below
// 16 blocks is joined with or refilled from a neighbour, so the leaves follow
// the number of free blocks; free blocks lie between live ones, so both
// follow the number of live blocks.
//
// Without reclaim, a block absorbed by a merge leaves a hole where it was, and
// nothing ever merges across a hole: hole_before and hole_after say that the
// block has such a hole beside it. The holes count against the limit.
constexpr int LEAF_CAP = 64;
constexpr int LEAF_LOW = 16;                            // fewer: joined with or refilled from a neighbour
constexpr int LEAF_POOL = HEAP_TABLE / LEAF_LOW + 2;    // every leaf but a lone one holds LEAF_LOW or more
constexpr int LEAF_GROUP = 64;                          // leaves summed up in one directory group
constexpr int LEAF_GROUPS = (LEAF_POOL + LEAF_GROUP - 1) / LEAF_GROUP;

struct heap_holes {
    uint8_t before, after;
};

struct heap_leaf {
    uint32_t va[LEAF_CAP];
    uint32_t size[LEAF_CAP];
    heap_holes holes[LEAF_CAP];
};

// The leaves in address order.
struct heap_directory {
    int count;                        // leaves in use
    int used;                         // leaves ever handed out (the pool's high-water mark)
    int spare_count;
    uint16_t leaf[LEAF_POOL];         // pool index of the leaf at each place
    uint8_t fill[LEAF_POOL];          // blocks in it
    uint32_t first[LEAF_POOL];        // its lowest address
    uint32_t max[LEAF_POOL];          // its largest size
    uint32_t group_max[LEAF_GROUPS];  // the largest size of each LEAF_GROUP places
    uint16_t spare[LEAF_POOL];        // released leaves
};

// A free block: the place of its leaf in the directory and its index there
// (d < 0: none). Valid until the next change of the free blocks.
struct heap_pos {
    int d, i;
};
constexpr heap_pos NO_BLOCK = {-1, 0};

struct heap_live {
    uint32_t va;        // 0: empty slot (the heap never starts at 0)
    uint32_t size;
    uint8_t hole_before, hole_after;
};

struct heap_state {
    plat_srw lock;
    int ready;
    int reclaim;
    uint32_t start;
    uint64_t end;
    uint32_t next;
    int free_blocks;
    int holes;
    int live;
    uint64_t hole_end;      // without reclaim: a hole ends here with no block behind it yet
    heap_live *slots;       // the live blocks' hash table (host memory)
    uint32_t slot_mask;     // slots - 1
    uint32_t bumps, frees, matched;
    int oom_reported;
    int table_failed;
    uint64_t reserve_next, reserve_end;  // xbox_ReserveAlloc's range above the total RAM
};

heap_leaf s_leaves[LEAF_POOL];
heap_directory s_dir;
heap_state s_heap = {{}, 0, 0, 0, 0, 0, 0, 0, 0, ~0ull, nullptr, 0, 0, 0, 0, 0, 0, 0, 0};

uint32_t heap_used(void) { return s_heap.next - s_heap.start; }
uint32_t heap_total(void) { return (uint32_t)(s_heap.end - s_heap.start); }

// Blocks counted against the limit: live, free and, without reclaim, the holes.
int heap_entries(void) { return s_heap.live + s_heap.free_blocks + s_heap.holes; }

uint64_t block_end(uint32_t va, uint32_t size) { return (uint64_t)va + size; }

// ---- Live blocks: open addressing with linear probing; a removal moves the
// following entries back, so the table has no tombstones.

uint32_t live_home(uint32_t va) { return (uint32_t)((va >> 2) * 2654435761u) & s_heap.slot_mask; }

// The slot holding va, or -1.
int64_t live_find(uint32_t va)
{
    if (!s_heap.slots)
        return -1;
    for (uint32_t i = live_home(va);; i = (i + 1) & s_heap.slot_mask) {
        if (s_heap.slots[i].va == va)
            return i;
        if (!s_heap.slots[i].va)
            return -1;
    }
}

void live_place(heap_live *slots, uint32_t mask, const heap_live &b)
{
    uint32_t i = (uint32_t)((b.va >> 2) * 2654435761u) & mask;
    while (slots[i].va)
        i = (i + 1) & mask;
    slots[i] = b;
}

// Adds a live block; false when the table cannot grow (the block stays untracked).
bool live_add(const heap_live &b)
{
    const uint32_t slots = s_heap.slots ? s_heap.slot_mask + 1 : 0;
    if ((uint32_t)(s_heap.live + 1) * 2 > slots) {
        const uint32_t grown = slots ? slots * 2 : LIVE_FIRST_SLOTS;
        heap_live *t = (heap_live *)calloc(grown, sizeof(heap_live));
        if (!t) {
            if (!s_heap.table_failed++)
                fprintf(stderr, "xbox_HeapAlloc: no host memory for the block table; new blocks stay untracked\n");
            return false;
        }
        for (uint32_t i = 0; i < slots; ++i)
            if (s_heap.slots[i].va)
                live_place(t, grown - 1, s_heap.slots[i]);
        free(s_heap.slots);
        s_heap.slots = t;
        s_heap.slot_mask = grown - 1;
    }
    live_place(s_heap.slots, s_heap.slot_mask, b);
    ++s_heap.live;
    return true;
}

void live_remove(uint32_t i)
{
    heap_live *t = s_heap.slots;
    const uint32_t mask = s_heap.slot_mask;
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & mask; t[j].va; j = (j + 1) & mask) {
        const uint32_t home = live_home(t[j].va);
        // Entry j may fill the hole when its home does not lie in (hole, j].
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            t[hole] = t[j];
            hole = j;
        }
    }
    t[hole] = heap_live{};
    --s_heap.live;
}

// ---- Free blocks: the leaves and their directory.

heap_leaf &leaf_at(int d) { return s_leaves[s_dir.leaf[d]]; }
uint32_t free_va(heap_pos p) { return leaf_at(p.d).va[p.i]; }
uint32_t free_size(heap_pos p) { return leaf_at(p.d).size[p.i]; }
heap_holes &free_holes(heap_pos p) { return leaf_at(p.d).holes[p.i]; }

uint32_t leaf_largest(int d)
{
    const heap_leaf &l = leaf_at(d);
    uint32_t m = 0;
    for (int i = 0; i < s_dir.fill[d]; ++i)
        m = l.size[i] > m ? l.size[i] : m;
    return m;
}

void group_sum(int g)
{
    const int end = (g + 1) * LEAF_GROUP < s_dir.count ? (g + 1) * LEAF_GROUP : s_dir.count;
    uint32_t m = 0;
    for (int d = g * LEAF_GROUP; d < end; ++d)
        m = s_dir.max[d] > m ? s_dir.max[d] : m;
    s_dir.group_max[g] = m;
}

// After places from d on have moved: every group from d's on is summed again.
void groups_from(int d)
{
    for (int g = d / LEAF_GROUP; g * LEAF_GROUP < s_dir.count; ++g)
        group_sum(g);
}

// The largest size of the leaf at d has changed from old.
void leaf_max_changed(int d, uint32_t old)
{
    const uint32_t m = s_dir.max[d];
    uint32_t &g = s_dir.group_max[d / LEAF_GROUP];
    if (m >= g)
        g = m;
    else if (old == g)
        group_sum(d / LEAF_GROUP);
}

// A block of the leaf at d has changed its size from old to now.
void leaf_size_changed(int d, uint32_t old, uint32_t now)
{
    const uint32_t before = s_dir.max[d];
    if (now >= before)
        s_dir.max[d] = now;
    else if (old == before)
        s_dir.max[d] = leaf_largest(d);
    if (s_dir.max[d] != before)
        leaf_max_changed(d, before);
}

// Makes room for a leaf at place d (its blocks set by the caller).
void dir_open(int d)
{
    const int n = s_dir.count - d;
    memmove(&s_dir.leaf[d + 1], &s_dir.leaf[d], n * sizeof s_dir.leaf[0]);
    memmove(&s_dir.fill[d + 1], &s_dir.fill[d], n * sizeof s_dir.fill[0]);
    memmove(&s_dir.first[d + 1], &s_dir.first[d], n * sizeof s_dir.first[0]);
    memmove(&s_dir.max[d + 1], &s_dir.max[d], n * sizeof s_dir.max[0]);
    s_dir.leaf[d] = s_dir.spare_count ? s_dir.spare[--s_dir.spare_count] : (uint16_t)s_dir.used++;
    s_dir.fill[d] = 0;
    s_dir.max[d] = 0;
    ++s_dir.count;
}

void dir_close(int d)
{
    s_dir.spare[s_dir.spare_count++] = s_dir.leaf[d];
    const int n = s_dir.count - d - 1;
    memmove(&s_dir.leaf[d], &s_dir.leaf[d + 1], n * sizeof s_dir.leaf[0]);
    memmove(&s_dir.fill[d], &s_dir.fill[d + 1], n * sizeof s_dir.fill[0]);
    memmove(&s_dir.first[d], &s_dir.first[d + 1], n * sizeof s_dir.first[0]);
    memmove(&s_dir.max[d], &s_dir.max[d + 1], n * sizeof s_dir.max[0]);
    --s_dir.count;
}

// Moves n blocks from index from of the leaf at place a to index to of the
// leaf at place b (room made by the caller).
void leaf_copy(int a, int from, int b, int to, int n)
{
    heap_leaf &x = leaf_at(a), &y = leaf_at(b);
    memmove(&y.va[to], &x.va[from], n * sizeof x.va[0]);
    memmove(&y.size[to], &x.size[from], n * sizeof x.size[0]);
    memmove(&y.holes[to], &x.holes[from], n * sizeof x.holes[0]);
}

void leaf_shift(int d, int from, int to)
{
    leaf_copy(d, from, d, to, s_dir.fill[d] - from);
}

// The leaf at d after its blocks moved in bulk: first address and largest size.
void leaf_summed(int d)
{
    s_dir.first[d] = leaf_at(d).va[0];
    s_dir.max[d] = leaf_largest(d);
}

// The place of the leaf that holds (or would hold) va: the last one whose
// first address is at or below it, else the first. -1 when there are none.
int dir_find(uint32_t va)
{
    int lo = 0, hi = s_dir.count;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (s_dir.first[mid] <= va)
            lo = mid;
        else
            hi = mid;
    }
    return s_dir.count ? lo : -1;
}

// Index of the first block at or above va in the leaf at d.
int leaf_lower(int d, uint32_t va)
{
    const heap_leaf &l = leaf_at(d);
    int lo = 0, hi = s_dir.fill[d];
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (l.va[mid] < va)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Adds a free block (the caller has checked the limit).
void free_add(uint32_t va, uint32_t size, uint8_t hole_before, uint8_t hole_after)
{
    int d = dir_find(va);
    if (d < 0) {
        d = 0;
        dir_open(0);
    } else if (s_dir.fill[d] == LEAF_CAP) {
        // A full leaf gives its upper half to a new leaf behind it.
        constexpr int HALF = LEAF_CAP / 2;
        dir_open(d + 1);
        leaf_copy(d, HALF, d + 1, 0, LEAF_CAP - HALF);
        s_dir.fill[d] = HALF;
        s_dir.fill[d + 1] = LEAF_CAP - HALF;
        leaf_summed(d);
        leaf_summed(d + 1);
        groups_from(d);
        if (va >= s_dir.first[d + 1])
            ++d;
    }
    const int i = leaf_lower(d, va);
    leaf_shift(d, i, i + 1);
    heap_leaf &l = leaf_at(d);
    l.va[i] = va;
    l.size[i] = size;
    l.holes[i] = heap_holes{hole_before, hole_after};
    ++s_dir.fill[d];
    if (i == 0)
        s_dir.first[d] = va;
    if (size > s_dir.max[d]) {
        const uint32_t old = s_dir.max[d];
        s_dir.max[d] = size;
        leaf_max_changed(d, old);
    }
    ++s_heap.free_blocks;
}

// A leaf at d fell below LEAF_LOW blocks: it joins a neighbour when both fit
// in one leaf, else takes blocks from it until both are half full.
void leaf_refill(int d)
{
    if (s_dir.count < 2)
        return;
    const int a = d + 1 < s_dir.count ? d : d - 1, b = a + 1;
    const int fa = s_dir.fill[a], fb = s_dir.fill[b];
    if (fa + fb <= LEAF_CAP) {
        leaf_copy(b, 0, a, fa, fb);
        s_dir.fill[a] = (uint8_t)(fa + fb);
        leaf_summed(a);
        dir_close(b);
    } else if (fa < fb) {
        const int n = (fb - fa) / 2;
        leaf_copy(b, 0, a, fa, n);
        leaf_shift(b, n, 0);
        s_dir.fill[a] = (uint8_t)(fa + n);
        s_dir.fill[b] = (uint8_t)(fb - n);
        leaf_summed(a);
        leaf_summed(b);
    } else {
        const int n = (fa - fb) / 2;
        leaf_shift(b, 0, n);
        leaf_copy(a, fa - n, b, 0, n);
        s_dir.fill[a] = (uint8_t)(fa - n);
        s_dir.fill[b] = (uint8_t)(fb + n);
        leaf_summed(a);
        leaf_summed(b);
    }
    groups_from(a);
}

void free_remove(heap_pos p)
{
    const int d = p.d;
    const uint32_t size = free_size(p);
    leaf_shift(d, p.i + 1, p.i);
    const int left = --s_dir.fill[d];
    --s_heap.free_blocks;
    if (!left) {
        dir_close(d);
        groups_from(d);
        return;
    }
    if (p.i == 0)
        s_dir.first[d] = leaf_at(d).va[0];
    if (size == s_dir.max[d]) {
        s_dir.max[d] = leaf_largest(d);
        if (s_dir.max[d] != size)
            leaf_max_changed(d, size);
    }
    if (left < LEAF_LOW)
        leaf_refill(d);
}

// Gives the free block at p a new range; it keeps its place in address order.
void free_set(heap_pos p, uint32_t va, uint32_t size)
{
    heap_leaf &l = leaf_at(p.d);
    l.va[p.i] = va;
    if (p.i == 0)
        s_dir.first[p.d] = va;
    const uint32_t old = l.size[p.i];
    l.size[p.i] = size;
    leaf_size_changed(p.d, old, size);
}

heap_pos pos_next(heap_pos p)
{
    if (p.i + 1 < s_dir.fill[p.d])
        return heap_pos{p.d, p.i + 1};
    return p.d + 1 < s_dir.count ? heap_pos{p.d + 1, 0} : NO_BLOCK;
}

heap_pos pos_prev(heap_pos p)
{
    if (p.i > 0)
        return heap_pos{p.d, p.i - 1};
    return p.d > 0 ? heap_pos{p.d - 1, s_dir.fill[p.d - 1] - 1} : NO_BLOCK;
}

// The free blocks next to va in address order (d < 0 when none) and the one at va.
struct heap_place {
    heap_pos at, before, after;
};

heap_place free_near(uint32_t va)
{
    heap_place p{NO_BLOCK, NO_BLOCK, NO_BLOCK};
    const int d = dir_find(va);
    if (d < 0)
        return p;
    const int i = leaf_lower(d, va);
    const heap_pos here{d, i};
    if (i < s_dir.fill[d] && leaf_at(d).va[i] == va) {
        p.at = here;
        p.before = pos_prev(here);
        p.after = pos_next(here);
        return p;
    }
    p.before = i > 0 ? heap_pos{d, i - 1} : NO_BLOCK;
    p.after = i < s_dir.fill[d] ? here : d + 1 < s_dir.count ? heap_pos{d + 1, 0} : NO_BLOCK;
    return p;
}

// The free block with the lowest address at or above min_va that holds size
// bytes and that fits(va, size) accepts. NO_BLOCK when none.
template <typename Fits> heap_pos heap_first_free(uint64_t size, uint32_t min_va, Fits fits)
{
    int d = 0, i = 0;
    if (min_va) {
        d = dir_find(min_va);
        if (d < 0)
            return NO_BLOCK;
        i = leaf_lower(d, min_va);
    }
    while (d < s_dir.count) {
        if (d % LEAF_GROUP == 0 && s_dir.group_max[d / LEAF_GROUP] < size) {
            d += LEAF_GROUP;
            i = 0;
            continue;
        }
        if (s_dir.max[d] >= size) {
            const heap_leaf &l = leaf_at(d);
            for (const int n = s_dir.fill[d]; i < n; ++i)
                if (l.size[i] >= size && fits(l.va[i], l.size[i]))
                    return heap_pos{d, i};
        }
        ++d;
        i = 0;
    }
    return NO_BLOCK;
}

// With reclaim on: the first free block that holds size bytes at the
// alignment, split so that the allocation is a block of its own; a gap before
// the aligned start and the rest behind the allocation stay free blocks. When
// the limit leaves no room for the gap the block is passed over; when it
// leaves none for the rest, the rest stays part of the allocation. 0 when no
// block serves.
uint32_t heap_first_fit(uint64_t size, uint64_t align, uint32_t *zero_bytes)
{
    const auto fits = [&](uint32_t va, uint32_t bytes) { return align_up(va, align) + size <= block_end(va, bytes); };
    uint32_t min_va = 0;
    for (;;) {
        const heap_pos t = heap_first_free(size, min_va, fits);
        if (t.d < 0)
            return 0;
        const uint32_t va = free_va(t);
        const uint64_t end = block_end(va, free_size(t));
        const uint64_t x = align_up(va, align);
        const bool gap = x > va;
        if (gap && heap_entries() >= HEAP_TABLE) {
            min_va = va + 1;
            continue;
        }
        const uint64_t rest = end - (x + size);
        const bool split_rest = rest && heap_entries() + gap < HEAP_TABLE;
        const uint32_t bytes = (uint32_t)(split_rest ? size : end - x);
        // The caller zeroes the block next: its first lines are fetched for
        // writing while the bookkeeping runs.
        for (uint32_t o = 0; o < bytes && o < PREFETCH_BYTES; o += 64)
            __builtin_prefetch(g_xbox_mem_offset + x + o, 1);
        if (!live_add(heap_live{(uint32_t)x, bytes, 0, 0}))
            return 0;
        if (gap) {
            free_set(t, va, (uint32_t)(x - va));
            if (split_rest)
                free_add((uint32_t)(x + size), (uint32_t)rest, 0, 0);
        } else if (split_rest) {
            // The block's rest keeps its place: its address moves up past the allocation.
            free_set(t, (uint32_t)(x + size), (uint32_t)rest);
        } else {
            free_remove(t);
        }
        *zero_bytes = bytes;
        return (uint32_t)x;
    }
}

// With reclaim off: a free block is reused whole when it is big enough and
// already aligned; only the requested bytes are zeroed.
uint32_t heap_reuse_whole(uint64_t size, uint64_t align, uint32_t *zero_bytes)
{
    const heap_pos t = heap_first_free(size, 0, [&](uint32_t va, uint32_t) { return (va & (align - 1)) == 0; });
    if (t.d < 0)
        return 0;
    const uint32_t va = free_va(t);
    const heap_holes h = free_holes(t);
    if (!live_add(heap_live{va, free_size(t), h.before, h.after}))
        return 0;
    free_remove(t);
    *zero_bytes = (uint32_t)size;
    return va;
}

void heap_oom_report(uint32_t requested)
{
    fprintf(stderr, "xbox_HeapAlloc: out of memory (requested %u, used %u/%u)\n", requested, heap_used(),
            heap_total());
    if (s_heap.oom_reported)
        return;
    s_heap.oom_reported = 1;
    struct size_count {
        uint32_t size, count;
    };
    static size_count hist[HEAP_HISTOGRAM];
    int sizes = 0;
    for (uint32_t i = 0; s_heap.slots && i <= s_heap.slot_mask; ++i) {
        const heap_live &b = s_heap.slots[i];
        if (!b.va)
            continue;
        int k = 0;
        while (k < sizes && hist[k].size != b.size)
            ++k;
        if (k == sizes) {
            if (sizes == HEAP_HISTOGRAM)
                continue;
            hist[sizes++] = size_count{b.size, 0};
        }
        ++hist[k].count;
    }
    for (int k = 0; k < sizes; ++k) {
        const uint64_t bytes = (uint64_t)hist[k].size * hist[k].count;
        if (bytes > (1u << 20))
            fprintf(stderr, "  [HEAP] %d live blocks of %u bytes (%u KB)\n", (int)hist[k].count, hist[k].size,
                    (unsigned)(bytes / 1024));
    }
}

// Without reclaim: a block absorbed by a merge ended at `end`; the block that
// followed it, if it directly follows, now has a hole before it. A block
// placed later right there gets one too.

// Without reclaim: a block absorbed by a merge ended at `end`; the block that
// followed it, if it directly follows, now has a hole before it. A block
// placed later right there gets one too.
void heap_hole_before(uint64_t end)
{
    ++s_heap.holes;
    if (end >= 0x100000000ull)
        return;
    const int64_t i = live_find((uint32_t)end);
    if (i >= 0) {
        s_heap.slots[i].hole_before = 1;
        return;
    }
    const heap_place p = free_near((uint32_t)end);
    if (p.at.d >= 0)
        free_holes(p.at).before = 1;
    else if (end == s_heap.next)
        s_heap.hole_end = end;
}

// A freed block b becomes free: merged with a free block that directly follows
// it and with one that directly precedes it (without reclaim, not across a
// hole). Returns the merged free block's range.
heap_live heap_release(const heap_live &b)
{
    const int reclaim = s_heap.reclaim;
    const uint64_t end = block_end(b.va, b.size);
    const heap_place p = free_near(b.va);
    const bool fwd = (reclaim || !b.hole_after) && p.after.d >= 0 && free_va(p.after) == end;
    const bool bwd = (reclaim || !b.hole_before) && p.before.d >= 0 &&
                     block_end(free_va(p.before), free_size(p.before)) == b.va;
    if (!fwd && !bwd) {
        free_add(b.va, b.size, b.hole_before, b.hole_after);
        return b;
    }
    if (fwd && bwd) {
        // The block before takes in the freed one and the one after, whose place goes.
        const uint32_t before_va = free_va(p.before);
        const uint32_t after_size = free_size(p.after);
        const uint32_t merged = free_size(p.before) + b.size + after_size;
        free_set(p.before, before_va, merged);
        if (!reclaim)
            free_holes(p.before).after = 1;
        free_remove(p.after);
        if (!reclaim) {
            heap_hole_before(end + after_size);
            heap_hole_before(end + after_size);
        }
        return heap_live{before_va, merged, 0, 0};
    }
    if (fwd) {
        // The following block takes the freed block in: its address moves down.
        const uint64_t after_end = end + free_size(p.after);
        free_set(p.after, b.va, (uint32_t)(after_end - b.va));
        if (!reclaim) {
            free_holes(p.after) = heap_holes{b.hole_before, 1};
            heap_hole_before(after_end);
        }
        return heap_live{b.va, (uint32_t)(after_end - b.va), 0, 0};
    }
    const uint32_t before_va = free_va(p.before);
    const uint32_t merged = free_size(p.before) + b.size;
    free_set(p.before, before_va, merged);
    if (!reclaim) {
        free_holes(p.before).after = 1;
        heap_hole_before(end);
    }
    return heap_live{before_va, merged, 0, 0};
}

// ---- Contiguous allocator ----------------------------------------------------------------------

constexpr uint32_t CONTIG_TOP = XBOX_CONTIG_PAGES - XBOX_CONTIG_TOP_PAGES;  // 32,736
constexpr uint32_t CONTIG_HINT_NONE = 0x8000;
constexpr uint32_t LOW16_FIRST = 3840;    // physical 15 MiB
constexpr uint32_t LOW16_END = 4096;      // physical 16 MiB
constexpr uint32_t CONTIG_REPORT_FIRST = 16;
constexpr uint32_t CONTIG_REPORT_EVERY = 1024;
constexpr uint32_t CONTIG_REPORT_MOVE = 512;
constexpr int CONTIG_BAD_FREE_REPORTS = 8;

struct contig_state {
    std::atomic<int> lock;
    int ready;
    int reclaim;
    int avoid;                           // RECOMP_CONTIG_AVOID_IMAGE
    uint32_t avoid_lo, avoid_hi;         // image pages [lo, hi)
    uint32_t hint;
    uint32_t in_use, peak;
    uint32_t high_water;
    uint32_t allocs, frees, claims, events;
    uint64_t t0;
    uint32_t last_reported_use;
    int bad_frees;
};

constexpr uint32_t TAKEN_WORDS = XBOX_CONTIG_PAGES / 64;

uint8_t s_page_map[XBOX_CONTIG_PAGES];
uint32_t s_block_len[XBOX_CONTIG_PAGES];
// One bit per page, set when the page is not free: the searches read 64
// pages at a time (kept beside the page map under the lock).
uint64_t s_taken_bits[TAKEN_WORDS];
contig_state s_contig;

void contig_lock(void) { plat_spin_lock(&s_contig.lock); }

void contig_unlock(void) { plat_spin_unlock(&s_contig.lock); }

uint8_t page_get(uint32_t p) { return __atomic_load_n(&s_page_map[p], __ATOMIC_RELAXED); }

// Sets the pages [page, page + pages) to v in the page map and the bitmap (lock held).
void pages_set(uint32_t page, uint32_t pages, uint8_t v)
{
    for (uint32_t p = page; p < page + pages; ++p)
        __atomic_store_n(&s_page_map[p], v, __ATOMIC_RELAXED);
    for (uint32_t p = page, end = page + pages; p < end;) {
        const uint32_t bit = p & 63;
        const uint32_t n = end - p < 64 - bit ? end - p : 64 - bit;
        const uint64_t mask = (n == 64 ? ~0ull : ((1ull << n) - 1)) << bit;
        if (v == XBOX_CONTIG_PAGE_FREE)
            s_taken_bits[p / 64] &= ~mask;
        else
            s_taken_bits[p / 64] |= mask;
        p += n;
    }
}

void page_set(uint32_t p, uint8_t v) { pages_set(p, 1, v); }

// The first page in [p, limit) whose bit equals taken, else limit.
uint32_t bits_next(uint32_t p, uint32_t limit, bool taken)
{
    while (p < limit) {
        const uint64_t word = taken ? s_taken_bits[p / 64] : ~s_taken_bits[p / 64];
        const uint64_t rest = word & (~0ull << (p & 63));
        if (rest) {
            const uint32_t q = (p & ~63u) + (uint32_t)__builtin_ctzll(rest);
            return q < limit ? q : limit;
        }
        p = (p & ~63u) + 64;
    }
    return limit;
}

// A report line decided under the lock and printed after it.
struct contig_report {
    int print;
    const char *event;
    uint32_t va, kb, in_use_kb, peak_kb, high_kb, allocs, frees;
    double t;
};

// Counts an event (lock held) and decides whether it is reported.
contig_report contig_event(const char *event, uint32_t page, uint32_t pages)
{
    contig_report r{};
    const uint64_t now = plat_time_now_ns();
    if (s_contig.events == 0)
        s_contig.t0 = now;
    const uint32_t n = ++s_contig.events;
    const uint32_t moved = s_contig.in_use > s_contig.last_reported_use ? s_contig.in_use - s_contig.last_reported_use
                                                                         : s_contig.last_reported_use - s_contig.in_use;
    if (n > CONTIG_REPORT_FIRST && n % CONTIG_REPORT_EVERY != 0 && moved < CONTIG_REPORT_MOVE)
        return r;
    s_contig.last_reported_use = s_contig.in_use;
    r.print = 1;
    r.event = event;
    r.va = XBOX_CONTIG_VA + page * PAGE;
    r.kb = pages * 4;
    r.in_use_kb = s_contig.in_use * 4;
    r.peak_kb = s_contig.peak * 4;
    r.high_kb = s_contig.high_water / 1024;
    r.allocs = s_contig.allocs;
    r.frees = s_contig.frees;
    r.t = (double)(now - s_contig.t0) / 1e9;
    return r;
}

void contig_print(const contig_report &r)
{
    if (!r.print)
        return;
    fprintf(stderr,
            "  [CONTIG] t=%.1fs %s 0x%08X %u KB: in use %u KB, peak %u KB, high-water %u KB (allocs=%u frees=%u)\n",
            r.t, r.event, r.va, r.kb, r.in_use_kb, r.peak_kb, r.high_kb, r.allocs, r.frees);
}

// Marks [page, page + pages) allocated as one block (lock held).
void contig_mark(uint32_t page, uint32_t pages)
{
    pages_set(page, pages, XBOX_CONTIG_PAGE_ALLOCATED);
    s_block_len[page] = pages;
    // In-use bytes and the high-water mark are also read without the lock.
    __atomic_store_n(&s_contig.in_use, s_contig.in_use + pages, __ATOMIC_RELAXED);
    if (s_contig.in_use > s_contig.peak)
        s_contig.peak = s_contig.in_use;
    const uint32_t end = (page + pages) * PAGE;
    if (end > s_contig.high_water)
        __atomic_store_n(&s_contig.high_water, end, __ATOMIC_RELAXED);
    if (s_contig.hint < CONTIG_HINT_NONE)
        s_contig.hint = bits_next(s_contig.hint, CONTIG_HINT_NONE, false);
}

// The first page in [p, limit) that counts as taken: not free, or an image
// page while avoidance is on; limit when none.
uint32_t contig_next_taken(uint32_t p, uint32_t limit, bool avoid)
{
    uint32_t q = bits_next(p, limit, true);
    if (avoid && s_contig.avoid_lo < s_contig.avoid_hi && p < s_contig.avoid_hi) {
        const uint32_t a = p > s_contig.avoid_lo ? p : s_contig.avoid_lo;
        if (a < q)
            q = a;
    }
    return q;
}

// The first page in [p, limit) that counts as free; limit when none.
uint32_t contig_next_free(uint32_t p, uint32_t limit, bool avoid)
{
    for (;;) {
        const uint32_t q = bits_next(p, limit, false);
        if (q == limit || !avoid || q < s_contig.avoid_lo || q >= s_contig.avoid_hi)
            return q;
        p = s_contig.avoid_hi;
    }
}

// First aligned run of free pages in [start, top) (lock held); -1 when none.
// A candidate that holds a taken page moves on to the first aligned start
// after the next free page, 64 pages a step.
int64_t contig_search(uint64_t start, uint64_t pages, uint64_t align_pages, uint64_t top, bool low16_ok, bool avoid)
{
    uint64_t c = align_up(start, align_pages);
    while (c + pages <= top) {
        // A request that may go higher leaves physical 15-16 MiB alone.
        if (!low16_ok && c < LOW16_END && c + pages > LOW16_FIRST) {
            c = align_up(LOW16_END, align_pages);
            continue;
        }
        const uint32_t end = (uint32_t)(c + pages);
        const uint32_t taken = contig_next_taken((uint32_t)c, end, avoid);
        if (taken == end)
            return (int64_t)c;
        c = align_up(contig_next_free(taken + 1, (uint32_t)top, avoid), align_pages);
    }
    return -1;
}

uint32_t contig_largest_free_run(void)
{
    uint32_t best = 0, run = 0;
    for (uint32_t p = 0; p < CONTIG_TOP; ++p) {
        run = page_get(p) == XBOX_CONTIG_PAGE_FREE ? run + 1 : 0;
        if (run > best)
            best = run;
    }
    return best;
}

// ---- Extended virtual memory --------------------------------------------------------------------

struct vmem_page {
    uint32_t alloc_base;
    uint16_t state;          // 0 free, GUEST_MEM_COMMIT, GUEST_MEM_RESERVE
    uint16_t protect;
    uint32_t alloc_protect;
};

struct vmem_state {
    pthread_rwlock_t lock;
    int active;
    uint8_t *window;
    uint64_t map_size;
    uint32_t first, end;     // the area [first, end)
    vmem_page *pages;
};

vmem_state s_vm = {PTHREAD_RWLOCK_INITIALIZER, 0, nullptr, 0, 0, 0, nullptr};

constexpr uint32_t GUEST_PAGE_NOACCESS = 0x01;

plat_prot vmem_host_prot(uint32_t protect)
{
    const uint32_t kind = protect & 0xFF;
    if (kind & (0x04 | 0x08 | 0x40 | 0x80))
        return PLAT_PROT_RW;
    if (kind & (0x02 | 0x10 | 0x20))
        return PLAT_PROT_READ;
    return PLAT_PROT_NONE;
}

vmem_page &vm_page(uint64_t va) { return s_vm.pages[(va - s_vm.first) / PAGE]; }

// Decommits the committed runs among [s, e) of the area (lock held).
void vmem_decommit_committed(uint64_t s, uint64_t e)
{
    uint64_t va = s;
    while (va < e) {
        if (vm_page(va).state != GUEST_MEM_COMMIT) {
            va += PAGE;
            continue;
        }
        uint64_t run_end = va;
        while (run_end < e && vm_page(run_end).state == GUEST_MEM_COMMIT)
            run_end += PAGE;
        plat_vmem_decommit(s_vm.window + va, run_end - va);
        va = run_end;
    }
}

// Whether every page of [s, e) belongs to the allocation whose base is base.
bool vmem_one_allocation(uint64_t s, uint64_t e, uint32_t base)
{
    for (uint64_t va = s; va < e; va += PAGE)
        if (vm_page(va).state == 0 || vm_page(va).alloc_base != base)
            return false;
    return true;
}

} // namespace

// ---- Set-up ------------------------------------------------------------------------------------

void guest_alloc_init(uint32_t heap_start, uint64_t ram_end)
{
    plat_srw_lock_exclusive(&s_heap.lock);
    s_heap.reclaim = getenv("RECOMP_HEAP_RECLAIM") != nullptr;
    s_heap.start = heap_start;
    s_heap.end = ram_end > heap_start ? ram_end : heap_start;
    s_heap.next = heap_start;
    s_dir.count = s_dir.used = s_dir.spare_count = 0;
    memset(s_dir.group_max, 0, sizeof s_dir.group_max);
    s_heap.free_blocks = s_heap.holes = s_heap.live = 0;
    s_heap.hole_end = ~0ull;
    free(s_heap.slots);
    s_heap.slots = nullptr;
    s_heap.slot_mask = 0;
    s_heap.table_failed = 0;
    s_heap.bumps = s_heap.frees = s_heap.matched = 0;
    s_heap.oom_reported = 0;
    s_heap.reserve_next = g_xbox_total_ram;
    s_heap.reserve_end = ram_end;
    s_heap.ready = g_xbox_mem_offset != nullptr;
    plat_srw_unlock_exclusive(&s_heap.lock);

    contig_lock();
    memset(s_page_map, 0, sizeof s_page_map);
    memset(s_taken_bits, 0, sizeof s_taken_bits);
    memset(s_block_len, 0, sizeof s_block_len);
    page_set(0, XBOX_CONTIG_PAGE_RESERVED);
    // The fake kernel image header that the layout writes lives in the window:
    // no allocation may hand that page out and overwrite it.
    page_set((XBOX_KERNEL_HEADER_VA - XBOX_CONTIG_VA) / PAGE, XBOX_CONTIG_PAGE_RESERVED);
    s_contig.reclaim = s_heap.reclaim;
    const char *avoid = getenv("RECOMP_CONTIG_AVOID_IMAGE");
    s_contig.avoid = avoid && strtol(avoid, nullptr, 0) != 0;
    s_contig.avoid_lo = g_xbox_image_lo / PAGE;
    s_contig.avoid_hi = (uint32_t)(((uint64_t)g_xbox_image_hi + PAGE - 1) / PAGE);
    s_contig.hint = 1;
    s_contig.in_use = s_contig.peak = 0;
    s_contig.high_water = PAGE;
    s_contig.allocs = s_contig.frees = s_contig.claims = s_contig.events = 0;
    s_contig.t0 = 0;
    s_contig.last_reported_use = 0;
    s_contig.bad_frees = 0;
    s_contig.ready = g_xbox_mem_offset != nullptr;
    contig_unlock();

    memset(s_ram_names, 0, sizeof s_ram_names);
    memset(s_image_names, 0, sizeof s_image_names);
}

void guest_alloc_shutdown(void)
{
    plat_srw_lock_exclusive(&s_heap.lock);
    s_heap.ready = 0;
    plat_srw_unlock_exclusive(&s_heap.lock);
    contig_lock();
    s_contig.ready = 0;
    contig_unlock();
}

// ---- Guest heap --------------------------------------------------------------------------------

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t align)
{
    const uint64_t a = align < 4 ? 4 : pow2_at_least(align);
    uint64_t sz = size < 16 ? 16 : size;
    plat_srw_lock_exclusive(&s_heap.lock);
    if (!s_heap.ready) {
        plat_srw_unlock_exclusive(&s_heap.lock);
        fprintf(stderr, "xbox_HeapAlloc: no guest heap (requested %u)\n", size);
        return 0;
    }
    uint32_t va = 0, zero_bytes = 0;
    if (s_heap.reclaim) {
        sz = align_up(sz, 16);
        va = heap_first_fit(sz, a, &zero_bytes);
    } else {
        va = heap_reuse_whole(sz, a, &zero_bytes);
    }
    if (va) {
        plat_srw_unlock_exclusive(&s_heap.lock);
        // The block is the caller's alone now: zeroed outside the lock.
        guest_zero(va, zero_bytes);
        return va;
    }
    const uint64_t x = align_up(s_heap.next, a);
    if (x + sz > s_heap.end) {
        heap_oom_report(size);
        plat_srw_unlock_exclusive(&s_heap.lock);
        return 0;
    }
    va = (uint32_t)x;
    s_heap.next = (uint32_t)(x + sz);
    // A block past the limit is handed out but can never be freed.
    if (heap_entries() < HEAP_TABLE && live_add(heap_live{va, (uint32_t)sz, (uint8_t)(s_heap.hole_end == va), 0}))
        s_heap.hole_end = ~0ull;
    guest_zero(va, sz);
    const uint32_t n = ++s_heap.bumps;
    if (n <= HEAP_LOG_FIRST || n % HEAP_LOG_EVERY == 0)
        fprintf(stderr, "  [HEAP] #%d: size=%u align=%u \u2192 0x%08X..0x%08X (used %u/%u)\n", (int)n, (uint32_t)sz,
                (uint32_t)a, va, s_heap.next, heap_used(), heap_total());
    plat_srw_unlock_exclusive(&s_heap.lock);
    return va;
}

void xbox_HeapFree(uint32_t va)
{
    if (!va)
        return;
    plat_srw_lock_exclusive(&s_heap.lock);
    if (!s_heap.ready) {
        plat_srw_unlock_exclusive(&s_heap.lock);
        return;
    }
    const uint32_t n = ++s_heap.frees;
    if (n <= 8)
        fprintf(stderr, "  [HEAP] free #%d va=0x%08X blocks=%d\n", (int)n, va, heap_entries());
    const int64_t i = live_find(va);
    if (i < 0) {
        plat_srw_unlock_exclusive(&s_heap.lock);
        return;
    }
    const heap_live b = s_heap.slots[i];
    live_remove((uint32_t)i);
    if (++s_heap.matched % 512 == 0)
        fprintf(stderr, "  [HEAP] frees=%d matched=%d blocks=%d\n", (int)s_heap.frees, (int)s_heap.matched,
                heap_entries());
    const heap_live m = heap_release(b);
    // Pages wholly inside the merged free block no longer carry a taken physical
    // name. Only those that the freed block overlaps were in use until now; the
    // others lay in a free block already and were cleared when it was freed (a
    // name taken later on memory that no block owned stays until that memory is
    // freed again). So the work follows the freed block, not the free space it
    // joins.
    const uint64_t inside = align_up(m.va, PAGE) / PAGE, overlap = b.va / PAGE;
    const uint64_t inside_end = block_end(m.va, m.size) / PAGE;
    const uint64_t overlap_end = align_up(block_end(b.va, b.size), PAGE) / PAGE;
    const uint64_t first = inside > overlap ? inside : overlap;
    const uint64_t end = inside_end < overlap_end ? inside_end : overlap_end;
    for (uint64_t p = first; p < end && p < LOW_PAGES; ++p)
        name_store(s_ram_names, (uint32_t)p, 0);
    plat_srw_unlock_exclusive(&s_heap.lock);
}

uint32_t xbox_HeapBlockSize(uint32_t va)
{
    uint32_t bytes = 0;
    plat_srw_lock_shared(&s_heap.lock);
    const int64_t i = s_heap.ready ? live_find(va) : -1;
    if (i >= 0) {
        bytes = s_heap.slots[i].size;
    } else if (s_heap.ready && s_heap.slots) {
        // An address inside a block: the table is searched by range.
        for (uint32_t k = 0; k <= s_heap.slot_mask; ++k) {
            const heap_live &b = s_heap.slots[k];
            if (b.va && va > b.va && va < block_end(b.va, b.size)) {
                bytes = (uint32_t)(block_end(b.va, b.size) - va);
                break;
            }
        }
    }
    plat_srw_unlock_shared(&s_heap.lock);
    return bytes;
}

int xbox_HeapReclaimEnabled(void) { return s_heap.reclaim; }

uint32_t xbox_ReserveAlloc(uint32_t size, uint32_t align)
{
    if (!size)
        return 0;
    const uint64_t a = align == 0 ? PAGE : pow2_at_least(align);
    plat_srw_lock_exclusive(&s_heap.lock);
    const uint64_t x = align_up(s_heap.reserve_next, a);
    if (!s_heap.ready || x + size > s_heap.reserve_end || x + size > 0x100000000ull) {
        plat_srw_unlock_exclusive(&s_heap.lock);
        return 0;
    }
    s_heap.reserve_next = x + size;
    guest_zero((uint32_t)x, size);
    plat_srw_unlock_exclusive(&s_heap.lock);
    return (uint32_t)x;
}

void xbox_HeapStats(xbox_heap_stats *out)
{
    plat_srw_lock_shared(&s_heap.lock);
    out->start = s_heap.start;
    out->end = (uint32_t)s_heap.end;
    out->next = s_heap.next;
    out->blocks = heap_entries();
    out->live_blocks = s_heap.live;
    // Per leaf: its blocks and its place in the directory (leaf, fill, first, max, spare).
    out->node_bytes = (uint64_t)s_dir.used * (sizeof(heap_leaf) + 2 + 1 + 4 + 4 + 2) + sizeof s_dir.group_max +
                      (s_heap.slots ? ((uint64_t)s_heap.slot_mask + 1) * sizeof(heap_live) : 0);
    out->bump_allocs = s_heap.bumps;
    out->frees = s_heap.frees;
    out->matched_frees = s_heap.matched;
    plat_srw_unlock_shared(&s_heap.lock);
}

// ---- Contiguous allocator ----------------------------------------------------------------------

uint32_t xbox_ContiguousAllocEx(uint32_t size, uint32_t align, uint32_t lowest, uint32_t highest)
{
    uint64_t a = align < PAGE ? PAGE : pow2_at_least(align);
    if (a > 0x80000000ull)
        a = 0x80000000ull;
    const uint64_t pages = ((uint64_t)(size ? size : 1) + PAGE - 1) / PAGE;
    const uint64_t top = highest > 0x7FE0FFEu ? CONTIG_TOP : ((uint64_t)highest + 1) / PAGE;
    const bool low16_ok = highest < 0x1000FFFu;
    const uint64_t lowest_page = ((uint64_t)lowest + PAGE - 1) / PAGE;

    contig_lock();
    if (!s_contig.ready) {
        contig_unlock();
        fprintf(stderr, "  [CONTIG] no contiguous window (%u requested)\n", size);
        return 0;
    }
    const uint64_t start = s_contig.hint > lowest_page ? s_contig.hint : lowest_page;
    int64_t found = -1;
    if (s_contig.hint < CONTIG_HINT_NONE) {
        found = contig_search(start, pages, a / PAGE, top, low16_ok, s_contig.avoid);
        if (found < 0 && s_contig.avoid)
            found = contig_search(start, pages, a / PAGE, top, low16_ok, false);
    }
    if (found < 0) {
        const uint32_t in_use_kb = s_contig.in_use * 4;
        const uint32_t largest_kb = contig_largest_free_run() * 4;
        contig_unlock();
        fprintf(stderr,
                "  [CONTIG] arena exhausted (%u requested, align %u, phys 0x%08X..0x%08X; %u of %u KB in use, largest "
                "free run %u KB)\n",
                size, (uint32_t)a, lowest, highest, in_use_kb, CONTIG_TOP * 4, largest_kb);
        return 0;
    }
    const uint32_t page = (uint32_t)found;
    contig_mark(page, (uint32_t)pages);
    ++s_contig.allocs;
    const contig_report r = contig_event("alloc", page, (uint32_t)pages);
    contig_unlock();
    contig_print(r);
    const uint32_t va = XBOX_CONTIG_VA + page * PAGE;
    guest_zero(va, pages * PAGE);
    return va;
}

uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t align)
{
    return xbox_ContiguousAllocEx(size, align, 0, 0xFFFFFFFFu);
}

void xbox_ContiguousClaim(uint32_t va, uint32_t size)
{
    if (va < XBOX_CONTIG_VA || size == 0 || (uint64_t)va + size > (uint64_t)XBOX_CONTIG_VA + XBOX_CONTIG_SIZE)
        return;
    const uint32_t first = (va - XBOX_CONTIG_VA) / PAGE;
    const uint32_t end = (uint32_t)(((uint64_t)va - XBOX_CONTIG_VA + size + PAGE - 1) / PAGE);
    contig_lock();
    if (!s_contig.ready) {
        contig_unlock();
        return;
    }
    uint32_t p = first;
    while (p < end) {
        if (page_get(p) != XBOX_CONTIG_PAGE_FREE) {
            ++p;
            continue;
        }
        uint32_t q = p;
        while (q < end && page_get(q) == XBOX_CONTIG_PAGE_FREE)
            ++q;
        contig_mark(p, q - p);
        ++s_contig.claims;
        const contig_report r = contig_event("claim", p, q - p);
        contig_unlock();
        contig_print(r);
        contig_lock();
        p = q;
    }
    contig_unlock();
}

int xbox_ContiguousFree(uint32_t va)
{
    if (va < XBOX_CONTIG_VA || va >= XBOX_CONTIG_VA + XBOX_CONTIG_SIZE)
        return 0;
    if (!s_contig.reclaim)
        return 1;
    const uint32_t page = (va - XBOX_CONTIG_VA) / PAGE;
    contig_lock();
    const uint32_t pages = s_block_len[page];
    if (!s_contig.ready || (va & (PAGE - 1)) || pages == 0 || page_get(page) != XBOX_CONTIG_PAGE_ALLOCATED) {
        const int report = s_contig.ready && s_contig.bad_frees++ < CONTIG_BAD_FREE_REPORTS;
        contig_unlock();
        if (report)
            fprintf(stderr, "  [CONTIG] free of 0x%08X: not the start of a block, ignored\n", va);
        return 0;
    }
    pages_set(page, pages, XBOX_CONTIG_PAGE_FREE);
    s_block_len[page] = 0;
    __atomic_store_n(&s_contig.in_use, s_contig.in_use - pages, __ATOMIC_RELAXED);
    if (page < s_contig.hint)
        s_contig.hint = page;
    ++s_contig.frees;
    const contig_report r = contig_event("free", page, pages);
    contig_unlock();
    contig_print(r);
    return 1;
}

uint32_t xbox_ContiguousBlockSize(uint32_t va)
{
    if (va < XBOX_CONTIG_VA || va >= XBOX_CONTIG_VA + XBOX_CONTIG_SIZE)
        return 0;
    const uint32_t offset = va - XBOX_CONTIG_VA;
    const uint32_t page = offset / PAGE;
    uint32_t bytes = 0;
    contig_lock();
    if (s_contig.ready && page_get(page) == XBOX_CONTIG_PAGE_ALLOCATED) {
        // Every allocated page belongs to a block recorded at its first page.
        uint32_t s = page;
        while (s > 0 && s_block_len[s] == 0 && page_get(s - 1) == XBOX_CONTIG_PAGE_ALLOCATED)
            --s;
        if (s_block_len[s] && s + s_block_len[s] > page)
            bytes = (s + s_block_len[s]) * PAGE - offset;
    }
    contig_unlock();
    return bytes;
}

uint32_t xbox_ContiguousAllocatedBytes(void) { return __atomic_load_n(&s_contig.high_water, __ATOMIC_RELAXED); }

const uint8_t *xbox_ContiguousPageMap(void) { return s_page_map; }

uint32_t xbox_ContiguousInUseBytes(void) { return __atomic_load_n(&s_contig.in_use, __ATOMIC_RELAXED) * PAGE; }

void xbox_ContiguousStats(xbox_contig_stats *out)
{
    contig_lock();
    out->in_use_pages = s_contig.in_use;
    out->peak_pages = s_contig.peak;
    out->high_water = s_contig.high_water;
    out->hint = s_contig.hint;
    out->allocs = s_contig.allocs;
    out->frees = s_contig.frees;
    out->claims = s_contig.claims;
    contig_unlock();
}

// ---- Physical-name notes -------------------------------------------------------------------------

void xbox_PhysNoteRamName(uint32_t va)
{
    if (va > 0x7FFFFFFu)
        return;
    if (va >= s_heap.start && (uint64_t)va < s_heap.end)
        name_store(s_ram_names, va / PAGE, 1);
    else if (va >= g_xbox_image_lo && va < g_xbox_image_hi)
        name_store(s_image_names, va / PAGE, 1);
}

const uint8_t *xbox_PhysRamNameMap(void) { return s_ram_names; }
const uint8_t *xbox_PhysImageNameMap(void) { return s_image_names; }

// ---- Extended virtual memory ------------------------------------------------------------------

void guest_vmem_init(uint8_t *window_base, uint64_t map_size, uint64_t first_address)
{
    guest_alloc_init(g_xbox_stack_base + g_xbox_stack_size, map_size);
    if (!getenv("RECOMP_EXT_VMA") || s_vm.active)
        return;
    if (first_address > 0x7FFDFFFFull) {
        fprintf(stderr, "  Extended VMA: the mirrors reach 0x%llX, past user space; nothing above them to track\n",
                (unsigned long long)first_address);
        return;
    }
    const uint64_t first = align_up(first_address, 0x10000);
    // The area runs from the first address up to the first page that the host
    // already uses (or to the end of user space), inside the guest reservation.
    uint64_t end = first;
    while (end < GUEST_VMEM_LIMIT && plat_vmem_contains(window_base + end) &&
           plat_vmem_query_host(window_base + end) == PLAT_PROT_NONE)
        end += PAGE;
    end = first + ((end - first) & ~0xFFFFull);
    if (end <= first) {
        fprintf(stderr, "  Extended VMA: could not reserve host memory at %p (error %lu); the tracker stays off\n",
                (void *)(window_base + first), (unsigned long)ENOMEM);
        return;
    }
    vmem_page *pages = (vmem_page *)calloc((end - first) / PAGE, sizeof(vmem_page));
    if (!pages) {
        fprintf(stderr, "  Extended VMA: out of memory for the page table\n");
        return;
    }
    pthread_rwlock_wrlock(&s_vm.lock);
    s_vm.window = window_base;
    s_vm.map_size = map_size;
    s_vm.first = (uint32_t)first;
    s_vm.end = (uint32_t)end;
    s_vm.pages = pages;
    s_vm.active = 1;
    pthread_rwlock_unlock(&s_vm.lock);
    fprintf(stderr, "  Extended VMA: reserved %u MB at %p, guest 0x%08X..0x%08X%s\n",
            (unsigned)((end - first) >> 20), (void *)(window_base + first), (uint32_t)first, (uint32_t)end,
            end < GUEST_VMEM_LIMIT ? " (the host has something above that)" : "");
}

void guest_vmem_shutdown(void)
{
    guest_alloc_shutdown();
    pthread_rwlock_wrlock(&s_vm.lock);
    // The layout gives the host memory back with its reservation.
    free(s_vm.pages);
    s_vm.pages = nullptr;
    s_vm.active = 0;
    s_vm.window = nullptr;
    pthread_rwlock_unlock(&s_vm.lock);
}

int guest_vmem_active(void) { return __atomic_load_n(&s_vm.active, __ATOMIC_ACQUIRE); }

int guest_vmem_allocate(uint32_t *base, uint32_t *size, uint32_t allocation_type, uint32_t protect,
                        uint32_t *status)
{
    if (!guest_vmem_active())
        return 0;
    const uint32_t b = *base;
    if (b < s_vm.map_size || b >= GUEST_VMEM_LIMIT)
        return 0;
    if (b < s_vm.first || b >= s_vm.end) {
        *status = GUEST_STATUS_CONFLICTING_ADDRESSES;
        return 1;
    }
    const bool reserve = allocation_type & GUEST_MEM_RESERVE;
    const bool commit = allocation_type & GUEST_MEM_COMMIT;
    if (!*size || (!reserve && !commit)) {
        *status = GUEST_STATUS_INVALID_PARAMETER;
        return 1;
    }
    const uint64_t e = align_up((uint64_t)b + *size, PAGE);
    const uint64_t s = reserve ? (b & ~0xFFFFull) : (b & ~(uint64_t)(PAGE - 1));
    if (s < s_vm.first || e > s_vm.end) {
        *status = GUEST_STATUS_INVALID_PARAMETER;
        return 1;
    }
    pthread_rwlock_wrlock(&s_vm.lock);
    uint32_t st = GUEST_STATUS_SUCCESS;
    if (reserve) {
        for (uint64_t va = s; va < e && st == GUEST_STATUS_SUCCESS; va += PAGE)
            if (vm_page(va).state != 0)
                st = GUEST_STATUS_CONFLICTING_ADDRESSES;
        if (st == GUEST_STATUS_SUCCESS && commit && !plat_vmem_commit(s_vm.window + s, e - s, vmem_host_prot(protect)))
            st = GUEST_STATUS_NO_MEMORY;
        if (st == GUEST_STATUS_SUCCESS)
            for (uint64_t va = s; va < e; va += PAGE)
                vm_page(va) = vmem_page{(uint32_t)s, (uint16_t)(commit ? GUEST_MEM_COMMIT : GUEST_MEM_RESERVE),
                                        (uint16_t)(commit ? protect : 0), protect};
    } else {
        const uint32_t alloc_base = vm_page(s).alloc_base;
        if (vm_page(s).state == 0 || !vmem_one_allocation(s, e, alloc_base))
            st = GUEST_STATUS_CONFLICTING_ADDRESSES;
        else if (!plat_vmem_commit(s_vm.window + s, e - s, vmem_host_prot(protect)))
            st = GUEST_STATUS_NO_MEMORY;
        if (st == GUEST_STATUS_SUCCESS)
            for (uint64_t va = s; va < e; va += PAGE) {
                vm_page(va).state = GUEST_MEM_COMMIT;
                vm_page(va).protect = (uint16_t)protect;
            }
    }
    pthread_rwlock_unlock(&s_vm.lock);
    if (st == GUEST_STATUS_SUCCESS) {
        *base = (uint32_t)s;
        *size = (uint32_t)(e - s);
    }
    *status = st;
    return 1;
}

int guest_vmem_free(uint32_t *base, uint32_t *size, uint32_t free_type, uint32_t *status)
{
    if (!guest_vmem_active())
        return 0;
    const uint32_t b = *base;
    if (b < s_vm.first || b >= s_vm.end)
        return 0;
    uint32_t st = GUEST_STATUS_INVALID_PARAMETER;
    uint64_t s = 0, e = 0;
    pthread_rwlock_wrlock(&s_vm.lock);
    if (free_type == GUEST_MEM_RELEASE && *size == 0) {
        if (vm_page(b).state != 0 && vm_page(b).alloc_base == b) {
            s = b;
            e = b;
            while (e < s_vm.end && vm_page(e).state != 0 && vm_page(e).alloc_base == b)
                e += PAGE;
            vmem_decommit_committed(s, e);
            for (uint64_t va = s; va < e; va += PAGE)
                vm_page(va) = vmem_page{0, 0, 0, 0};
            st = GUEST_STATUS_SUCCESS;
        }
    } else if (free_type == GUEST_MEM_DECOMMIT && *size != 0) {
        s = b & ~(uint64_t)(PAGE - 1);
        e = align_up((uint64_t)b + *size, PAGE);
        if (e <= s_vm.end && vmem_one_allocation(s, e, vm_page(s).alloc_base)) {
            vmem_decommit_committed(s, e);
            for (uint64_t va = s; va < e; va += PAGE) {
                vm_page(va).state = GUEST_MEM_RESERVE;
                vm_page(va).protect = 0;
            }
            st = GUEST_STATUS_SUCCESS;
        }
    }
    pthread_rwlock_unlock(&s_vm.lock);
    if (st == GUEST_STATUS_SUCCESS) {
        *base = (uint32_t)s;
        *size = (uint32_t)(e - s);
    }
    *status = st;
    return 1;
}

int guest_vmem_query(uint32_t va, guest_memory_basic_information *out)
{
    if (!guest_vmem_active() || va >= GUEST_VMEM_LIMIT || va < s_vm.map_size)
        return 0;
    const uint32_t page = va & ~(PAGE - 1);
    if (va < s_vm.first || va >= s_vm.end) {
        // The gaps below and above the area: one reserved private region each.
        const uint32_t region = va < s_vm.first ? (uint32_t)s_vm.map_size : s_vm.end;
        const uint32_t region_end = va < s_vm.first ? s_vm.first : GUEST_VMEM_LIMIT;
        *out = guest_memory_basic_information{page, region, GUEST_PAGE_NOACCESS, region_end - page,
                                              GUEST_MEM_RESERVE, 0, GUEST_MEM_PRIVATE};
        return 1;
    }
    pthread_rwlock_rdlock(&s_vm.lock);
    const vmem_page e = vm_page(page);
    uint64_t next = (uint64_t)page + PAGE;
    while (next < s_vm.end) {
        const vmem_page &n = vm_page(next);
        if (n.alloc_base != e.alloc_base || n.state != e.state || n.protect != e.protect)
            break;
        next += PAGE;
    }
    pthread_rwlock_unlock(&s_vm.lock);
    *out = guest_memory_basic_information{page,
                                          e.alloc_base,
                                          e.alloc_protect,
                                          (uint32_t)(next - page),
                                          e.state ? (uint32_t)e.state : (uint32_t)GUEST_MEM_FREE,
                                          e.protect,
                                          e.state ? (uint32_t)GUEST_MEM_PRIVATE : 0u};
    return 1;
}

plat_prot guest_vmem_host_prot(uint32_t protect) { return vmem_host_prot(protect); }
