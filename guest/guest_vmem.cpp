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
constexpr int32_t NIL = 0;  // node 0 is never used, so a link fits 16 bits
constexpr uint32_t LIVE_FIRST_SLOTS = 1024;

// The heap keeps its live blocks in a hash table by address and its free
// blocks in a treap: a binary search tree by address, heap-ordered by a
// pseudo-random priority, in which every node also keeps the largest size of
// its subtree, so that the first free block that fits is found without
// visiting subtrees that cannot serve. Free blocks lie between live ones, so
// both follow the number of live blocks.
//
// Without reclaim, a block absorbed by a merge leaves a hole where it was, and
// nothing ever merges across a hole: hole_before and hole_after say that the
// block has such a hole beside it. The holes count against the limit.
// The walks touch only these 16 bytes of a node; the priority and the hole
// marks lie in arrays of their own.
struct heap_node {
    uint32_t va;
    uint32_t size;
    uint32_t max_size;  // largest block in this subtree
    uint16_t left, right;
};
static_assert(sizeof(heap_node) == 16, "four nodes to a cache line");

struct heap_holes {
    uint8_t before, after;
};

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
    int32_t root;
    int32_t spare;          // released nodes, chained through left
    int free_blocks;
    int holes;
    int live;
    uint64_t hole_end;      // without reclaim: a hole ends here with no block behind it yet
    int nodes_used;         // nodes ever handed out (the pool's high-water mark)
    uint32_t seed;
    heap_live *slots;       // the live blocks' hash table (host memory)
    uint32_t slot_mask;     // slots - 1
    uint32_t bumps, frees, matched;
    int oom_reported;
    int table_failed;
    uint64_t reserve_next, reserve_end;  // xbox_ReserveAlloc's range above the total RAM
};

heap_node s_nodes[HEAP_TABLE];
uint32_t s_prio[HEAP_TABLE];
heap_holes s_holes[HEAP_TABLE];
heap_state s_heap = {{}, 0, 0, 0, 0, 0, NIL, NIL, 0, 0, 0, ~0ull, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0};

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

// ---- Free blocks: the treap.

void node_pull(int32_t t)
{
    heap_node &n = s_nodes[t];
    uint32_t m = n.size;
    if (n.left != NIL && s_nodes[n.left].max_size > m)
        m = s_nodes[n.left].max_size;
    if (n.right != NIL && s_nodes[n.right].max_size > m)
        m = s_nodes[n.right].max_size;
    n.max_size = m;
}

// Splits t into the blocks below key (*lo) and those at or above it (*hi).
void tree_split(int32_t t, uint32_t key, int32_t *lo, int32_t *hi)
{
    if (t == NIL) {
        *lo = *hi = NIL;
        return;
    }
    heap_node &n = s_nodes[t];
    int32_t part;
    if (n.va < key) {
        tree_split(n.right, key, &part, hi);
        n.right = (uint16_t)part;
        *lo = t;
    } else {
        tree_split(n.left, key, lo, &part);
        n.left = (uint16_t)part;
        *hi = t;
    }
    node_pull(t);
}

// Joins two trees whose blocks all lie below (a) or above (b) each other.
int32_t tree_join(int32_t a, int32_t b)
{
    if (a == NIL)
        return b;
    if (b == NIL)
        return a;
    if (s_prio[a] > s_prio[b]) {
        s_nodes[a].right = tree_join(s_nodes[a].right, b);
        node_pull(a);
        return a;
    }
    s_nodes[b].left = tree_join(a, s_nodes[b].left);
    node_pull(b);
    return b;
}

// Puts node n into the tree t; every node on its path is brought up to date
// (which includes the blocks just below and just above it).
int32_t tree_insert(int32_t t, int32_t n)
{
    if (t == NIL)
        return n;
    if (s_prio[n] > s_prio[t]) {
        int32_t lo, hi;
        tree_split(t, s_nodes[n].va, &lo, &hi);
        s_nodes[n].left = (uint16_t)lo;
        s_nodes[n].right = (uint16_t)hi;
        node_pull(n);
        return n;
    }
    if (s_nodes[n].va < s_nodes[t].va)
        s_nodes[t].left = tree_insert(s_nodes[t].left, n);
    else
        s_nodes[t].right = tree_insert(s_nodes[t].right, n);
    node_pull(t);
    return t;
}

// Takes the block at va out of the tree t (into *gone).
int32_t tree_erase(int32_t t, uint32_t va, int32_t *gone)
{
    if (t == NIL)
        return NIL;
    heap_node &n = s_nodes[t];
    if (va == n.va) {
        *gone = t;
        return tree_join(n.left, n.right);
    }
    if (va < n.va)
        n.left = tree_erase(n.left, va, gone);
    else
        n.right = tree_erase(n.right, va, gone);
    node_pull(t);
    return t;
}

// Brings the sizes on the path to the block at va up to date after a change
// of that block (a key may move as long as the order stays).
void tree_refresh(int32_t t, uint32_t va)
{
    if (t == NIL)
        return;
    if (va < s_nodes[t].va)
        tree_refresh(s_nodes[t].left, va);
    else if (va > s_nodes[t].va)
        tree_refresh(s_nodes[t].right, va);
    node_pull(t);
}

// Adds a free block (the caller has checked the limit).
void free_add(uint32_t va, uint32_t size, uint8_t hole_before, uint8_t hole_after)
{
    int32_t t = s_heap.spare;
    if (t != NIL)
        s_heap.spare = s_nodes[t].left;
    else if (s_heap.nodes_used < HEAP_TABLE)
        t = s_heap.nodes_used++;
    else
        return;  // cannot happen below the limit: free blocks lie between live ones
    uint32_t x = s_heap.seed;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s_heap.seed = x;
    s_nodes[t] = heap_node{va, size, size, NIL, NIL};
    s_prio[t] = x;
    s_holes[t] = heap_holes{hole_before, hole_after};
    s_heap.root = tree_insert(s_heap.root, t);
    ++s_heap.free_blocks;
}

void free_remove(uint32_t va)
{
    int32_t gone = NIL;
    s_heap.root = tree_erase(s_heap.root, va, &gone);
    if (gone != NIL) {
        --s_heap.free_blocks;
        s_nodes[gone].left = (uint16_t)s_heap.spare;
        s_heap.spare = gone;
    }
}

// The nodes from the root down to a block, so that a change of that block
// (or of any block on the way) is brought up the tree without a second walk.
constexpr int PATH_MAX_DEPTH = 96;
struct heap_path {
    int32_t node[PATH_MAX_DEPTH];
    int depth;  // -1: too deep, walk again with tree_refresh
};

void path_push(heap_path *path, int32_t t)
{
    if (path->depth >= 0 && path->depth < PATH_MAX_DEPTH)
        path->node[path->depth++] = t;
    else
        path->depth = -1;
}

// Brings the nodes of the path up to date, the deepest first; va names the
// changed block for the fallback walk.
void path_pull(const heap_path &path, uint32_t va)
{
    if (path.depth < 0) {
        tree_refresh(s_heap.root, va);
        return;
    }
    for (int i = path.depth - 1; i >= 0; --i)
        node_pull(path.node[i]);
}

// The free blocks next to va in address order (NIL when none) and the one at
// va. The blocks next to an address that starts no free block lie on the walk
// (path, when asked for).
struct heap_place {
    int32_t at, before, after;
};

heap_place free_near(uint32_t va, heap_path *path = nullptr)
{
    heap_place p{NIL, NIL, NIL};
    int32_t t = s_heap.root;
    while (t != NIL && s_nodes[t].va != va) {
        if (path)
            path_push(path, t);
        if (va < s_nodes[t].va) {
            p.after = t;
            t = s_nodes[t].left;
        } else {
            p.before = t;
            t = s_nodes[t].right;
        }
    }
    p.at = t;
    if (t == NIL)
        return p;
    for (int32_t c = s_nodes[t].left; c != NIL; c = s_nodes[c].right)
        p.before = c;
    for (int32_t c = s_nodes[t].right; c != NIL; c = s_nodes[c].left)
        p.after = c;
    return p;
}

// The free block with the lowest address at or above min_va that holds size
// bytes and that fits(block) accepts. NIL when none.
template <typename Fits> int32_t heap_first_free(int32_t t, uint64_t size, uint32_t min_va, Fits fits)
{
    while (t != NIL && s_nodes[t].max_size >= size) {
        const heap_node &n = s_nodes[t];
        if (n.va >= min_va) {
            const int32_t r = heap_first_free(n.left, size, min_va, fits);
            if (r != NIL)
                return r;
            if (n.size >= size && fits(n))
                return t;
        }
        t = n.right;
    }
    return NIL;
}

// With reclaim on: the first free block that holds size bytes at the
// alignment, split so that the allocation is a block of its own; a gap before
// the aligned start and the rest behind the allocation stay free blocks. When
// the limit leaves no room for the gap the block is passed over; when it
// leaves none for the rest, the rest stays part of the allocation. 0 when no
// block serves.
uint32_t heap_first_fit(uint64_t size, uint64_t align, uint32_t *zero_bytes)
{
    const auto fits = [&](const heap_node &n) { return align_up(n.va, align) + size <= block_end(n.va, n.size); };
    // The usual case in one walk that keeps its path: every block big enough
    // also fits at the alignment, so the leftmost subtree that has a big
    // enough block holds the answer. Otherwise the general search.
    heap_path path;
    path.depth = 0;
    int32_t t = s_heap.root;
    while (t != NIL && s_nodes[t].max_size >= size) {
        const int32_t l = s_nodes[t].left;
        if (l != NIL && s_nodes[l].max_size >= size) {
            path_push(&path, t);
            t = l;
        } else if (s_nodes[t].size >= size) {
            break;
        } else {
            path_push(&path, t);
            t = s_nodes[t].right;
        }
    }
    if (t == NIL || s_nodes[t].max_size < size)
        return 0;
    bool walked = fits(s_nodes[t]);
    uint32_t min_va = 0;
    for (;;) {
        if (!walked)
            t = heap_first_free(s_heap.root, size, min_va, fits);
        if (t == NIL)
            return 0;
        const uint32_t va = s_nodes[t].va;
        const uint64_t end = block_end(va, s_nodes[t].size);
        const uint64_t x = align_up(va, align);
        const bool gap = x > va;
        if (gap && heap_entries() >= HEAP_TABLE) {
            min_va = va + 1;
            walked = false;
            continue;
        }
        const uint64_t rest = end - (x + size);
        const bool split_rest = rest && heap_entries() + gap < HEAP_TABLE;
        const uint32_t bytes = (uint32_t)(split_rest ? size : end - x);
        if (!live_add(heap_live{(uint32_t)x, bytes, 0, 0}))
            return 0;
        if (gap) {
            s_nodes[t].size = (uint32_t)(x - va);
            tree_refresh(s_heap.root, va);
            if (split_rest)
                free_add((uint32_t)(x + size), (uint32_t)rest, 0, 0);
        } else if (split_rest) {
            // The block's rest keeps its node: the key moves up past the allocation.
            s_nodes[t].va = (uint32_t)(x + size);
            s_nodes[t].size = (uint32_t)rest;
            if (walked) {
                node_pull(t);
                path_pull(path, (uint32_t)(x + size));
            } else {
                tree_refresh(s_heap.root, (uint32_t)(x + size));
            }
        } else {
            free_remove(va);
        }
        *zero_bytes = bytes;
        return (uint32_t)x;
    }
}

// With reclaim off: a free block is reused whole when it is big enough and
// already aligned; only the requested bytes are zeroed.
uint32_t heap_reuse_whole(uint64_t size, uint64_t align, uint32_t *zero_bytes)
{
    const int32_t t =
        heap_first_free(s_heap.root, size, 0, [&](const heap_node &n) { return (n.va & (align - 1)) == 0; });
    if (t == NIL)
        return 0;
    const heap_node n = s_nodes[t];
    if (!live_add(heap_live{n.va, n.size, s_holes[t].before, s_holes[t].after}))
        return 0;
    free_remove(n.va);
    *zero_bytes = (uint32_t)size;
    return n.va;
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
    if (p.at != NIL)
        s_holes[p.at].before = 1;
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
    heap_path path;
    path.depth = 0;
    const heap_place p = free_near(b.va, &path);
    const bool fwd = (reclaim || !b.hole_after) && p.after != NIL && s_nodes[p.after].va == end;
    const bool bwd = (reclaim || !b.hole_before) && p.before != NIL &&
                     block_end(s_nodes[p.before].va, s_nodes[p.before].size) == b.va;
    if (!fwd && !bwd) {
        free_add(b.va, b.size, b.hole_before, b.hole_after);
        return b;
    }
    if (fwd && bwd) {
        heap_node &before = s_nodes[p.before];
        const uint32_t after_va = s_nodes[p.after].va, after_size = s_nodes[p.after].size;
        free_remove(after_va);
        before.size += b.size + after_size;
        tree_refresh(s_heap.root, before.va);
        if (!reclaim) {
            s_holes[p.before].after = 1;
            heap_hole_before(block_end(after_va, after_size));
            heap_hole_before(block_end(after_va, after_size));
        }
        return heap_live{before.va, before.size, 0, 0};
    }
    if (fwd) {
        // The following block's node takes the freed block in: its key moves down.
        heap_node &after = s_nodes[p.after];
        const uint64_t after_end = block_end(after.va, after.size);
        after.va = b.va;
        after.size += b.size;
        path_pull(path, b.va);
        if (!reclaim) {
            s_holes[p.after] = heap_holes{b.hole_before, 1};
            heap_hole_before(after_end);
        }
        return heap_live{after.va, after.size, 0, 0};
    }
    heap_node &before = s_nodes[p.before];
    before.size += b.size;
    path_pull(path, before.va);
    if (!reclaim) {
        s_holes[p.before].after = 1;
        heap_hole_before(end);
    }
    return heap_live{before.va, before.size, 0, 0};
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

uint8_t s_page_map[XBOX_CONTIG_PAGES];
uint32_t s_block_len[XBOX_CONTIG_PAGES];
contig_state s_contig;

void contig_lock(void) { plat_spin_lock(&s_contig.lock); }

void contig_unlock(void) { plat_spin_unlock(&s_contig.lock); }

uint8_t page_get(uint32_t p) { return __atomic_load_n(&s_page_map[p], __ATOMIC_RELAXED); }
void page_set(uint32_t p, uint8_t v) { __atomic_store_n(&s_page_map[p], v, __ATOMIC_RELAXED); }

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
    for (uint32_t p = page; p < page + pages; ++p)
        page_set(p, XBOX_CONTIG_PAGE_ALLOCATED);
    s_block_len[page] = pages;
    // In-use bytes and the high-water mark are also read without the lock.
    __atomic_store_n(&s_contig.in_use, s_contig.in_use + pages, __ATOMIC_RELAXED);
    if (s_contig.in_use > s_contig.peak)
        s_contig.peak = s_contig.in_use;
    const uint32_t end = (page + pages) * PAGE;
    if (end > s_contig.high_water)
        __atomic_store_n(&s_contig.high_water, end, __ATOMIC_RELAXED);
    while (s_contig.hint < CONTIG_HINT_NONE && page_get(s_contig.hint) != XBOX_CONTIG_PAGE_FREE)
        ++s_contig.hint;
}

bool contig_taken(uint32_t p, bool avoid)
{
    return page_get(p) != XBOX_CONTIG_PAGE_FREE || (avoid && p >= s_contig.avoid_lo && p < s_contig.avoid_hi);
}

// First aligned run of free pages in [start, top) (lock held); -1 when none.
int64_t contig_search(uint64_t start, uint64_t pages, uint64_t align_pages, uint64_t top, bool low16_ok, bool avoid)
{
    uint64_t c = align_up(start, align_pages);
    while (c + pages <= top) {
        // A request that may go higher leaves physical 15-16 MiB alone.
        if (!low16_ok && c < LOW16_END && c + pages > LOW16_FIRST) {
            c = align_up(LOW16_END, align_pages);
            continue;
        }
        uint64_t p = c;
        while (p < c + pages && !contig_taken((uint32_t)p, avoid))
            ++p;
        if (p == c + pages)
            return (int64_t)c;
        c = align_up(p + 1, align_pages);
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
    s_heap.root = s_heap.spare = NIL;
    s_heap.free_blocks = s_heap.holes = s_heap.live = 0;
    s_heap.hole_end = ~0ull;
    s_heap.nodes_used = 1;
    s_heap.seed = 0x9E3779B9u;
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
    // Pages wholly inside the merged free block no longer carry a taken physical name.
    const uint64_t first = align_up(m.va, PAGE) / PAGE;
    const uint64_t end = ((uint64_t)m.va + m.size) / PAGE;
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
    out->node_bytes = (uint64_t)s_heap.nodes_used * (sizeof(heap_node) + sizeof(uint32_t) + sizeof(heap_holes)) +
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
    for (uint32_t p = page; p < page + pages; ++p)
        page_set(p, XBOX_CONTIG_PAGE_FREE);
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
