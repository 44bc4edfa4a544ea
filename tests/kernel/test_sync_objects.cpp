// Handle tokens, the shadow table, the Ke and Nt object exports, the timeout
// encodings and the wait statuses, each called through the stand-in image's
// import slots as translated code calls them.
//
// Every case closes the tokens it makes, so the first empty slot is index 1
// again at the start of each case, whether it runs alone or after the others.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "kernel/kernel_sync.h"
#include "kernel/kernel_thread.h"
#include "platform/plat_time.h"
#include "sync_calls.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// Each case gets a guest scratch block, s, whose numbered words receive outputs, and a list of the
// tokens it still owns. SetUp insists that no token is open, because cases expect exact token
// values. TearDown closes whatever is still listed, so a case that obtains a token without
// nt_event must push it onto tokens itself.
class Sync : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_FAIL returns from SetUp and the case body is skipped, but gtest still runs
        // TearDown. That is why s starts out value-initialised and TearDown tests s.va before
        // freeing.
        if (!sync_test_boot())
            GTEST_FAIL() << standin_image_missing();
        s = sync_scratch_alloc();
        ASSERT_NE(s.va, 0u);
        // One leftover token would shift the slot numbers here: a case expecting 0x48000001 would
        // get 0x48000002. Failing at this point names the cause instead of a confusing mismatch
        // later on.
        ASSERT_EQ(bridge_handle_tokens_live(), 0u) << "an earlier case left tokens open";
    }
    void TearDown() override
    {
        for (uint32_t t : tokens)
            kernel_call(ORD_NtClose, {t});
        if (s.va)
            xbox_HeapFree(s.va);
    }
    // A guest object of size bytes, freed with the scratch heap at process end.
    static uint32_t object(uint32_t size = 16) { return xbox_HeapAlloc(size, 16); }
    // Type 0 is a notification event, which stays set after a wait, and type 1 a synchronization
    // event, which one wait takes. The token comes back through scratch word 7, so a case should
    // keep its own outputs in other words.
    uint32_t nt_event(uint32_t type, uint32_t initial)
    {
        EXPECT_EQ(kernel_call(ORD_NtCreateEvent, {s.out(7), 0, type, initial}), 0u);
        tokens.push_back(s.rd(7));
        return s.rd(7);
    }
    void close(uint32_t token)
    {
        kernel_call(ORD_NtClose, {token});
        // The closed token must also leave the list, since its slot can be reused. If 0x48000001
        // is closed and the next event gets the same value, a stale entry would make TearDown
        // close that number twice. The break is needed because erase invalidates the iterator.
        for (auto it = tokens.begin(); it != tokens.end(); ++it)
            if (*it == token) {
                tokens.erase(it);
                break;
            }
    }
    sync_scratch s{};
    std::vector<uint32_t> tokens;
};

// Gives the wall clock in the unit of absolute guest timeouts, 100 ns steps since 1601. Seconds
// count 10,000,000 steps each, nanoseconds are divided by 100, and the constant is the distance
// from 1601 to the Unix epoch. A clock reading of 1.5 s gives 15,000,000 plus that constant.
uint64_t now_1601(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 10000000ull + (uint64_t)ts.tv_nsec / 100ull + 116444736000000000ull;
}

// The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1000 ms plus
// -800 ms, so 200 ms. The start must come from mono_now, as both readings have to be of the same
// clock.
double elapsed_ms(const timespec &from)
{
    timespec to;
    clock_gettime(CLOCK_MONOTONIC, &to);
    return (double)(to.tv_sec - from.tv_sec) * 1e3 + (double)(to.tv_nsec - from.tv_nsec) / 1e6;
}

// The monotonic clock keeps measured waits unaffected when the wall clock is set.
timespec mono_now(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

} // namespace

// ---- Handle tokens -------------------------------------------------------------------------------

TEST_F(Sync, TokensStartAtOneAndReuseTheFirstEmptySlot)
{
    const uint32_t a = nt_event(1, 0);
    const uint32_t b = nt_event(1, 0);
    // A token is 0x48000000 plus its slot index, so the first two slots give these values. The
    // exact numbers hold because SetUp found no open token.
    EXPECT_EQ(a, 0x48000001u);
    EXPECT_EQ(b, 0x48000002u);
    close(a);
    EXPECT_EQ(bridge_resolve_handle(a), 0u);
    const uint32_t c = nt_event(0, 1);
    EXPECT_EQ(c, 0x48000001u) << "the first empty slot is taken again";
    EXPECT_NE(bridge_resolve_handle(c), 0u);
    EXPECT_EQ(plat_sync_kind(bridge_resolve_handle(c)), PLAT_SYNC_EVENT);

    // The same host handle gives its token again unless a fresh one is asked for.
    const plat_handle h = bridge_resolve_handle(b);
    EXPECT_EQ(bridge_handle_token_ex(h, 0), b);
    const uint32_t fresh = bridge_handle_token_ex(h, 1);
    EXPECT_NE(fresh, b);
    // Here b and fresh name the same host handle. Taking the token empties its slot and hands back
    // h, which leaves b usable; NtClose on fresh would have closed the host object under b. As the
    // slot is emptied here, fresh does not need to go on the tokens list.
    EXPECT_EQ(bridge_handle_token_take(fresh), h);  // emptied without closing
    // Neither a zero nor an all-ones host handle is given a slot; both answer token 0.
    EXPECT_EQ(bridge_handle_token_ex(0, 0), 0u);
    EXPECT_EQ(bridge_handle_token_ex(~(plat_handle)0, 0), 0u);
}

TEST_F(Sync, GuestHandleValuesResolve)
{
    // This event takes index 1, which is what makes 0x48000002 in the table below an empty slot.
    const uint32_t t = nt_event(0, 0);
    const plat_handle h = bridge_resolve_handle(t);
    ASSERT_NE(h, 0u);
    const struct {
        uint32_t value;
        plat_handle host;
    } cases[] = {
        {0x48000000u, 0},                           // index 0 is never valid
        {0x48004000u, 0},                           // index 16384: past the table
        {0x48FFFFFFu, 0},
        {0x48000002u, 0},                           // an empty slot
        {t, h},
        {0xFFFFFFFEu, PLAT_SYNC_CURRENT_THREAD},    // pseudo-handles are sign-extended
        {0xFFFFFFFFu, ~(plat_handle)0},
        {0xFFFFFFF0u, 0xFFFFFFFFFFFFFFF0ull},
        {0x00001234u, 0x1234},                      // anything else as it is
        {0x47FFFFFFu, 0x47FFFFFF},
        {0x49000001u, 0x49000001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bridge_resolve_handle(c.value), c.host);
    }
    // None of the values that are not tokens can name a host object.
    EXPECT_EQ(kernel_call(ORD_NtSetEvent, {0x1234, 0}), KSTATUS_INVALID_HANDLE);
    EXPECT_EQ(kernel_call(ORD_NtSetEvent, {0x48004000u, 0}), KSTATUS_INVALID_HANDLE);
}

TEST_F(Sync, NtCloseAnswersZeroForAnyValue)
{
    const uint32_t t = nt_event(0, 0);
    const plat_handle h = bridge_resolve_handle(t);
    // The count of live host objects is compared after the loop to show that closing meaningless
    // values closed nothing by accident, t's event included.
    const int live = plat_sync_live_objects();
    for (uint32_t v : {0u, 0x1234u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x48000000u, 0x48004000u, 0x48000002u}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(kernel_call(ORD_NtClose, {v}), 0u);
    }
    EXPECT_EQ(plat_sync_live_objects(), live);
    EXPECT_EQ(kernel_call(ORD_NtClose, {t}), 0u);
    // The token was closed by a direct call rather than through close(), so the list is emptied by
    // hand.
    tokens.clear();
    // The old host handle can still be asked for its kind after the close: it answers
    // PLAT_SYNC_NONE, which is how these cases detect a closed object.
    EXPECT_EQ(plat_sync_kind(h), PLAT_SYNC_NONE) << "the host object was closed";
    EXPECT_EQ(kernel_call(ORD_NtClose, {t}), 0u) << "a second close is harmless";
}

TEST_F(Sync, DuplicatesAreIndependentTokens)
{
    const uint32_t t = nt_event(0, 0);
    // The third argument selects close-source: 0 keeps the source token, 1 gives it up as part of
    // the call.
    ASSERT_EQ(kernel_call(ORD_NtDuplicateObject, {t, s.out(0), 0}), 0u);
    ASSERT_EQ(kernel_call(ORD_NtDuplicateObject, {t, s.out(1), 0}), 0u);
    const uint32_t d1 = s.rd(0), d2 = s.rd(1);
    tokens.push_back(d1);
    tokens.push_back(d2);
    EXPECT_NE(d1, t);
    EXPECT_NE(d2, t);
    EXPECT_NE(d1, d2);
    // Every duplicate has a host handle of its own, yet all of them reach one event. That lets a
    // set through d1 be seen by a wait on d2, while closing one token leaves the others working.
    EXPECT_NE(bridge_resolve_handle(d1), bridge_resolve_handle(d2));

    close(t);
    EXPECT_EQ(kernel_call(ORD_NtSetEvent, {d1, s.out(2)}), 0u) << "the object outlives the first token";
    EXPECT_EQ(s.rd(2), 0u) << "previous state written as 0";
    // This is a notification event, so the successful wait does not use up the signal. The timeout
    // two checks further on is therefore due to NtClearEvent, not to this wait.
    EXPECT_EQ(kernel_call(ORD_NtWaitForSingleObject, {d2, 0, s.timeout(0)}), 0u);
    close(d1);
    EXPECT_EQ(kernel_call(ORD_NtClearEvent, {d2}), 0u);
    EXPECT_EQ(kernel_call(ORD_NtWaitForSingleObject, {d2, 0, s.timeout(0)}), KSTATUS_TIMEOUT);

    // Close-source: the source token goes, the duplicate works.
    ASSERT_EQ(kernel_call(ORD_NtDuplicateObject, {d2, s.out(3), 1}), 0u);
    const uint32_t d3 = s.rd(3);
    tokens.push_back(d3);
    EXPECT_EQ(bridge_resolve_handle(d2), 0u);
    EXPECT_EQ(kernel_call(ORD_NtSetEvent, {d2, 0}), KSTATUS_INVALID_HANDLE);
    EXPECT_EQ(kernel_call(ORD_NtSetEvent, {d3, 0}), 0u);
    // The slot of d2 is already empty, so the NtClose inside does nothing. The call is made to
    // take d2 off the list.
    close(d2);

    // Failures.
    EXPECT_EQ(kernel_call(ORD_NtDuplicateObject, {d3, 0, 0}), KSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(kernel_call(ORD_NtDuplicateObject, {0x48000FFFu, s.out(4), 0}), KSTATUS_UNSUCCESSFUL);
    // A pseudo-handle is handed back unchanged instead of getting a slot, so there is no new token
    // to add to the list.
    EXPECT_EQ(kernel_call(ORD_NtDuplicateObject, {0xFFFFFFFFu, s.out(4), 0}), 0u);
    EXPECT_EQ(s.rd(4), 0xFFFFFFFFu);
}

// ---- Shadow table and Ke objects -----------------------------------------------------------------

TEST_F(Sync, KeInitialisersWriteHeadersAndOneEntryPerAddress)
{
    const uint32_t ev = object(), sem = object(), mut = object(), queue = object(32);
    uint32_t live0 = 0;
    // Counts are taken relative to this start value, because the fixture checks for leftover
    // tokens but not for leftover shadow entries.
    ke_shadow_counts(&live0, nullptr);
    kernel_call(ORD_KeInitializeEvent, {ev, 0, 0});
    const plat_handle h1 = ke_shadow_lookup(ev);
    ASSERT_NE(h1, 0u);
    // Initialising the same address again replaces its entry: a new host event is made and the old
    // one is closed. That is why ev counts once in the total below although it is initialised
    // twice.
    EXPECT_EQ(kernel_call(ORD_KeInitializeEvent, {ev, 1, 1}), 0u);
    const plat_handle h2 = ke_shadow_lookup(ev);
    EXPECT_NE(h2, h1);
    EXPECT_EQ(plat_sync_kind(h1), PLAT_SYNC_NONE) << "the first host event was closed";
    kernel_call(ORD_KeInitializeSemaphore, {sem, 2, 5});
    kernel_call(ORD_KeInitializeMutant, {mut, 0});
    EXPECT_EQ(kernel_call(ORD_KeInitializeQueue, {queue, 3}), queue);
    uint32_t live = 0;
    ke_shadow_counts(&live, nullptr);
    EXPECT_EQ(live, live0 + 3) << "one entry per address; none for the queue";

    const struct {
        uint32_t va;
        uint32_t words[4];
    } headers[] = {
        {ev, {0x01100001u, 1, 0, 0}},   // synchronization, size 0x10, initially set
        {sem, {0x01100012u, 2, 0, 0}},  // count 2
        {mut, {0x01100013u, 0, 0, 0}},
        {queue, {0x01000000u, 0, 0, 3}},
    };
    // In word 0 the low byte is the type and the third byte the size, so 0x01100012 is type 0x12
    // with size 0x10. Word 1 holds the signal state or count. The semaphore's limit of 5 shows up
    // in none of the four words, while the queue's argument 3 lands in word 3.
    for (const auto &h : headers)
        for (uint32_t k = 0; k < 4; k++)
            EXPECT_EQ(sg_rd32(h.va + 4 * k), h.words[k]) << std::hex << h.va << " word " << k;

    // The objects work as the header says.
    EXPECT_EQ(ke_wait(ev, s.timeout(0)), 0u);
    EXPECT_EQ(ke_wait(ev, s.timeout(0)), KSTATUS_TIMEOUT) << "a synchronization event resets";
    EXPECT_EQ(ke_wait(sem, s.timeout(0)), 0u);
    EXPECT_EQ(ke_wait(sem, s.timeout(0)), 0u);
    EXPECT_EQ(ke_wait(sem, s.timeout(0)), KSTATUS_TIMEOUT);
    // The answer is the previous count, 0 after the two waits above. The third argument is the
    // amount added, so exactly two more polls can succeed.
    EXPECT_EQ(kernel_call(ORD_KeReleaseSemaphore, {sem, 1, 2, 0}), 0u);
    EXPECT_EQ(ke_wait(sem, s.timeout(0)), 0u);
    EXPECT_EQ(ke_wait(sem, s.timeout(0)), 0u);
    EXPECT_EQ(ke_wait(mut, s.timeout(0)), 0u);
    EXPECT_EQ(kernel_call(ORD_KeReleaseMutant, {mut, 1, 0, 0}), 0u);
    // An event set up by KeInitializeEvent answers 1 here even though the earlier wait had taken
    // its signal. A title-built event answers its previous state instead, as a later case checks.
    EXPECT_EQ(kernel_call(ORD_KeSetEvent, {ev, 1, 0}), 1u);
    EXPECT_EQ(kernel_call(ORD_KeResetEvent, {ev}), 0u);
    EXPECT_EQ(ke_wait(ev, s.timeout(0)), KSTATUS_TIMEOUT);
    // Objects without an entry are left alone.
    EXPECT_EQ(kernel_call(ORD_KeReleaseSemaphore, {queue, 1, 1, 0}), 0u);
    EXPECT_EQ(kernel_call(ORD_KeSetEvent, {0, 1, 0}), 0u);

    // Entries are keyed by guest address and outlive the case unless released, so each one is
    // dropped here; the answer is the number of entries removed.
    for (uint32_t va : {ev, sem, mut})
        EXPECT_EQ(ke_shadow_release_range(va, 16), 1u);
    ke_shadow_counts(&live, nullptr);
    EXPECT_EQ(live, live0);
}

TEST_F(Sync, ReusedGuestMemoryReleasesItsEntries)
{
    const uint32_t block = object(256);
    uint32_t live0 = 0;
    ke_shadow_counts(&live0, nullptr);
    kernel_call(ORD_KeInitializeEvent, {block, 1, 0});
    kernel_call(ORD_KeInitializeEvent, {block + 16, 1, 0});
    // Both host handles are saved before the overlap, since the lookups will no longer find them
    // and their closing still has to be checked.
    const plat_handle first = ke_shadow_lookup(block), second = ke_shadow_lookup(block + 16);
    // An object laid over both halves: both entries go, their host objects are closed.
    kernel_call(ORD_KeInitializeSemaphore, {block + 8, 0, 1});
    // The semaphore covers bytes 8 to 23 of the block, which cuts into the events at 0 to 15 and
    // 16 to 31.
    EXPECT_EQ(ke_shadow_lookup(block), 0u);
    EXPECT_EQ(ke_shadow_lookup(block + 16), 0u);
    EXPECT_EQ(plat_sync_kind(first), PLAT_SYNC_NONE);
    EXPECT_EQ(plat_sync_kind(second), PLAT_SYNC_NONE);
    EXPECT_NE(ke_shadow_lookup(block + 8), 0u);
    // A neighbour that only touches the object stays.
    kernel_call(ORD_KeInitializeEvent, {block + 24, 1, 0});
    // The semaphore ends where the event at offset 24 begins. Ranges exclude their end, so
    // touching is not overlapping.
    EXPECT_NE(ke_shadow_lookup(block + 8), 0u);
    EXPECT_NE(ke_shadow_lookup(block + 24), 0u);
    // Freed guest memory: every entry inside goes, none outside.
    kernel_call(ORD_KeInitializeEvent, {block + 128, 1, 0});
    // The range covers offsets 0 to 127: the entries at 8 and 24 are counted, the one at 128 lies
    // just outside.
    EXPECT_EQ(ke_shadow_release_range(block, 128), 2u);
    EXPECT_NE(ke_shadow_lookup(block + 128), 0u);
    EXPECT_EQ(ke_shadow_release_range(block + 128, 16), 1u);
    uint32_t live = 0, high = 0;
    ke_shadow_counts(&live, &high);
    EXPECT_EQ(live, live0);
    // The peak was reached when the entries at 8, 24 and 128 were live together. Earlier cases may
    // have pushed the mark higher, so this is a lower bound.
    EXPECT_GE(high, live0 + 3);
}

TEST_F(Sync, ShadowTableHoldsItsLimitAndStaysUsableAfterReleases)
{
    // Fill to the limit at addresses 16 apart, then one more: refused with
    // the line, its host object closed. Released entries make room again.
    const uint32_t block = object(16 * (KE_SHADOW_ENTRIES + 8));
    ASSERT_NE(block, 0u);
    uint32_t live0 = 0;
    ke_shadow_counts(&live0, nullptr);
    // Entries left by other cases take up space too, so the fill is sized to what remains. The
    // block has 8 spare objects, which keeps the one extra address inside it even when the table
    // starts empty.
    const uint32_t room = KE_SHADOW_ENTRIES - live0;
    const int objects0 = plat_sync_live_objects();
    // Inserting directly skips the guest headers. The table takes over the host events: releasing
    // the range below closes them, bringing the object count back to objects0.
    for (uint32_t i = 0; i < room; i++)
        ke_shadow_insert(block + 16 * i, plat_event_create(1, 0));
    uint32_t live = 0, high = 0;
    ke_shadow_counts(&live, &high);
    EXPECT_EQ(live, (uint32_t)KE_SHADOW_ENTRIES);
    EXPECT_EQ(high, (uint32_t)KE_SHADOW_ENTRIES);
    stderr_capture_begin();
    kernel_call(ORD_KeInitializeEvent, {block + 16 * room, 1, 0});
    const std::string err = stderr_capture_end();
    EXPECT_NE(err.find("Ke shadow table full; dropping VA"), std::string::npos) << err;
    EXPECT_EQ(ke_shadow_lookup(block + 16 * room), 0u);
    EXPECT_EQ(plat_sync_live_objects(), objects0 + (int)room) << "the refused host event was closed";
    // Every entry is still found (probing across full runs), then all are released.
    for (uint32_t i = 0; i < room; i += 97)
        EXPECT_NE(ke_shadow_lookup(block + 16 * i), 0u) << i;
    EXPECT_EQ(ke_shadow_release_range(block, 16 * room), room);
    EXPECT_EQ(plat_sync_live_objects(), objects0);
    kernel_call(ORD_KeInitializeEvent, {block, 1, 0});
    EXPECT_NE(ke_shadow_lookup(block), 0u);
    ke_shadow_release_range(block, 16);
}

TEST_F(Sync, TitleBuiltEventsGetOneHostEvent)
{
    // The spare bytes in odd leave room for a header that starts one byte past an aligned address.
    const uint32_t sync_ev = object(), notif_ev = object(), odd = object(32) + 1, ke_like = object();
    // Headers as the title writes them itself: type, 0, size byte 4, 0, signal state.
    sg_wr32(sync_ev, 0x00040001u);
    sg_wr32(sync_ev + 4, 0);
    sg_wr32(notif_ev, 0x00040000u);
    sg_wr32(notif_ev + 4, 0);
    sg_wr32(odd, 0x00040001u);
    sg_wr32(ke_like, 0x01100001u);  // a Ke initialiser's size byte, but never initialised

    stderr_capture_begin();
    EXPECT_EQ(kernel_call(ORD_KeSetEvent, {sync_ev, 1, 0}), 0u) << "previous signal state";
    const std::string err = stderr_capture_end();
    EXPECT_EQ(text_count(err, "built by the title: host event created (synchronization)"), 1) << err;
    EXPECT_EQ(sg_rd32(sync_ev + 4), 1u);
    uint32_t kind = 0;
    const plat_handle h = ke_shadow_lookup_kind(sync_ev, &kind);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(kind, (uint32_t)KE_SHADOW_TITLE_EVENT);
    // The answer is now the previous state kept in the guest header, which the first set wrote as
    // 1.
    EXPECT_EQ(kernel_call(ORD_KeSetEvent, {sync_ev, 1, 0}), 1u);
    EXPECT_EQ(ke_shadow_lookup(sync_ev), h) << "one host event for the address";

    EXPECT_EQ(ke_wait(sync_ev, s.timeout(0)), 0u);
    // The wait writes its effect back to guest memory, so code that reads the signal word directly
    // sees the event as taken.
    EXPECT_EQ(sg_rd32(sync_ev + 4), 0u) << "a synchronization event is taken";
    EXPECT_EQ(ke_wait(sync_ev, s.timeout(0)), KSTATUS_TIMEOUT);
    // The host event is reset at this point. The next wait can succeed only because the guest word
    // is copied into it first.
    sg_wr32(sync_ev + 4, 1);  // the title initialises it again, set, with stores of its own
    EXPECT_EQ(ke_wait(sync_ev, s.timeout(0)), 0u);
    EXPECT_EQ(sg_rd32(sync_ev + 4), 0u);

    EXPECT_EQ(kernel_call(ORD_KeSetEvent, {notif_ev, 1, 0}), 0u);
    EXPECT_EQ(ke_wait(notif_ev, s.timeout(0)), 0u);
    EXPECT_EQ(sg_rd32(notif_ev + 4), 1u) << "a notification event stays set";
    EXPECT_EQ(ke_wait(notif_ev, s.timeout(0)), 0u);
    sg_wr32(notif_ev + 4, 0);  // the title clears it with a store of its own
    EXPECT_EQ(ke_wait(notif_ev, s.timeout(0)), KSTATUS_TIMEOUT) << "the guest state is copied in before a wait";
    sg_wr32(notif_ev + 4, 1);
    EXPECT_EQ(ke_wait(notif_ev, s.timeout(0)), 0u);
    // With nobody waiting, the pulse releases no one and simply leaves the event reset, in the
    // guest word as well.
    EXPECT_EQ(kernel_call(ORD_KePulseEvent, {notif_ev, 1, 0}), 0u);
    EXPECT_EQ(sg_rd32(notif_ev + 4), 0u);
    EXPECT_EQ(kernel_call(ORD_KeSetEventBoostPriority, {notif_ev, 0}), 0u);
    EXPECT_EQ(sg_rd32(notif_ev + 4), 1u) << "the boosting set keeps the guest state in step";
    EXPECT_EQ(kernel_call(ORD_KeResetEvent, {notif_ev}), 0u);
    EXPECT_EQ(sg_rd32(notif_ev + 4), 0u);
    EXPECT_EQ(ke_wait(notif_ev, s.timeout(0)), KSTATUS_TIMEOUT);

    // Not title-built: an address that is not a multiple of 4, a header with a
    // Ke initialiser's size byte.
    EXPECT_EQ(kernel_call(ORD_KeSetEvent, {odd, 1, 0}), 0u);
    EXPECT_EQ(ke_shadow_lookup(odd), 0u);
    EXPECT_EQ(kernel_call(ORD_KeSetEvent, {ke_like, 1, 0}), 0u);
    EXPECT_EQ(ke_shadow_lookup(ke_like), 0u);

    // Initialising the address with KeInitializeEvent makes it a Ke event.
    kernel_call(ORD_KeInitializeEvent, {sync_ev, 1, 0});
    ke_shadow_lookup_kind(sync_ev, &kind);
    EXPECT_EQ(kind, (uint32_t)KE_SHADOW_KE);
    // Only these two addresses gained an entry; odd and ke_like were refused, so they have nothing
    // to release.
    ke_shadow_release_range(sync_ev, 16);
    ke_shadow_release_range(notif_ev, 16);
}

// ---- Nt objects ----------------------------------------------------------------------------------

TEST_F(Sync, NtObjectsAndTheirFailures)
{
    ASSERT_EQ(kernel_call(ORD_NtCreateSemaphore, {s.out(0), 0, 1, 2}), 0u);
    const uint32_t sem = s.rd(0);
    tokens.push_back(sem);
    // The semaphore starts at 1 with a maximum of 2, so this release fills it and the next would
    // make 3.
    EXPECT_EQ(kernel_call(ORD_NtReleaseSemaphore, {sem, 1, s.out(1)}), 0u);
    EXPECT_EQ(s.rd(1), 1u) << "previous count";
    EXPECT_EQ(kernel_call(ORD_NtReleaseSemaphore, {sem, 1, s.out(1)}), KSTATUS_INVALID_HANDLE) << "past the maximum";
    // A recognisable value is stored first, so that an output left alone can be told from one
    // written as 0.
    sg_wr32(s.out(2), 0xAAAAAAAAu);
    EXPECT_EQ(kernel_call(ORD_NtCreateSemaphore, {s.out(2), 0, 3, 2}), KSTATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(s.rd(2), 0xAAAAAAAAu) << "no token written after a failure";

    ASSERT_EQ(kernel_call(ORD_NtCreateMutant, {s.out(3), 0, 1}), 0u);
    const uint32_t mut = s.rd(3);
    tokens.push_back(mut);
    // The mutant was created as owned by this thread, so one release succeeds without a wait; the
    // second finds no owner.
    EXPECT_EQ(kernel_call(ORD_NtReleaseMutant, {mut, s.out(4)}), 0u);
    EXPECT_EQ(kernel_call(ORD_NtReleaseMutant, {mut, s.out(4)}), KSTATUS_MUTANT_NOT_OWNED);
    EXPECT_EQ(kernel_call(ORD_NtReleaseMutant, {0x1234, 0}), KSTATUS_INVALID_HANDLE);

    EXPECT_EQ(kernel_call(ORD_NtClearEvent, {0x48000FFFu}), KSTATUS_INVALID_HANDLE);
    // Unlike NtClearEvent, a pulse of a token that does not resolve still answers 0.
    EXPECT_EQ(kernel_call(ORD_NtPulseEvent, {0x48000FFFu, 0}), 0u);

    // A pulse of a notification event releases the waiter present and leaves it reset.
    const uint32_t ev = nt_event(0, 0);
    std::atomic<uint32_t> got{0xFFFFFFFFu};
    guest_test_thread w = guest_thread_start([&](sync_scratch ws) {
        got = kernel_call(ORD_NtWaitForSingleObject, {ev, 0, ws.ms(10000)});
    });
    // A pulse leaves nothing behind for later waiters. Sent before the thread is waiting, it would
    // be lost and the thread would sit out its 10 s timeout.
    while (plat_sync_waiters(bridge_resolve_handle(ev)) < 1)
        std::this_thread::yield();
    EXPECT_EQ(kernel_call(ORD_NtPulseEvent, {ev, 0}), 0u);
    guest_thread_join(&w);
    EXPECT_EQ(got.load(), 0u);
    EXPECT_EQ(kernel_call(ORD_NtWaitForSingleObject, {ev, 0, s.timeout(0)}), KSTATUS_TIMEOUT);
}

TEST_F(Sync, ObjectReferences)
{
    const uint32_t ev = nt_event(1, 0);
    sg_wr32(s.out(0), 0xAAAAAAAAu);
    EXPECT_EQ(kernel_call(ORD_ObReferenceObjectByHandle, {ev, 0, s.out(0)}), 0u);
    EXPECT_EQ(s.rd(0), 0u) << "no object for an event token";
    sg_wr32(s.out(0), 0xAAAAAAAAu);
    EXPECT_EQ(kernel_call(ORD_ObReferenceObjectByHandle, {0x1234, 0, s.out(0)}), 0u);
    EXPECT_EQ(s.rd(0), 0u);

    // The current thread's object, counted by the Ob references.
    EXPECT_EQ(kernel_call(ORD_ObReferenceObjectByHandle, {0xFFFFFFFEu, 0, s.out(1)}), 0u);
    const uint32_t self = s.rd(1);
    ASSERT_NE(self, 0u);
    EXPECT_EQ(self, xbox_GuestThreadObject());
    const int refs = thobj_refs(self);
    // The argument of the Obf exports goes in ecx, and it is loaded again before every call rather
    // than relying on the register surviving.
    g_regs.ecx = self;
    kernel_call(ORD_ObfReferenceObject);
    EXPECT_EQ(thobj_refs(self), refs + 1);
    g_regs.ecx = self;
    kernel_call(ORD_ObfDereferenceObject);
    g_regs.ecx = self;
    kernel_call(ORD_ObfDereferenceObject);
    // One reference and two dereferences leave the count one below the saved value; the extra
    // dereference pairs with the reference by handle made above.
    EXPECT_EQ(thobj_refs(self), refs - 1);
    g_regs.ecx = ev;  // not a thread object: not counted
    EXPECT_EQ(kernel_call(ORD_ObfReferenceObject), 0u);

    EXPECT_EQ(kernel_call(ORD_ObReferenceObjectByName, {0, 0, 0, 0, s.out(2)}), KSTATUS_INVALID_PARAMETER);
    const uint32_t name = s.out(4), text = xbox_HeapAlloc(16, 4);
    sg_text(text, "\\Device\\Foo");
    // The name descriptor holds the length in the low half, the maximum length in the high half
    // and then the text pointer. The text has 11 characters.
    sg_wr32(name, 11u | 11u << 16);
    sg_wr32(name + 4, text);
    sg_wr32(s.out(2), 0xAAAAAAAAu);
    EXPECT_EQ(kernel_call(ORD_ObReferenceObjectByName, {name, 0, 0, 0, s.out(2)}), KSTATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(s.rd(2), 0u);
    xbox_HeapFree(text);
}

// ---- Timeouts ------------------------------------------------------------------------------------

TEST(SyncTimeouts, EncodingsInNanoseconds)
{
    const uint64_t ms = 1000000ull;
    // Negative values are relative, in steps of 100 ns: -10001 is 1,000,100 ns, while -1 would be
    // 100 ns and is raised to 1 ms. Results too large for 64 bits stop at UINT64_MAX - 1, because
    // UINT64_MAX itself means an unlimited wait.
    const struct {
        int64_t value;
        uint64_t ns;
    } relative[] = {
        {0, 0},                                                       // a poll
        {-1, ms},                                                     // 100 ns: at least 1 ms
        {-10000, ms},
        {-10001, ms + 100},
        {-20000, 2 * ms},
        {-(int64_t)0xFFFFFFFF * 10000, 0xFFFFFFFFull * ms},           // 49.7 days: not infinite
        {-(int64_t)0x100000000 * 10000, 0x100000000ull * ms},         // 2^32 ms: not a poll
        {-INT64_MAX, UINT64_MAX - 1},                                 // past 64 bits of ns
        {INT64_MIN, UINT64_MAX - 1},                                  // the longest finite wait
    };
    for (const auto &c : relative) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ke_timeout_value_ns(c.value), c.ns);
        EXPECT_NE(ke_timeout_value_ns(c.value), UINT64_MAX) << "only a null pointer waits without limit";
    }
    // Absolute times since 1601.
    const uint64_t now = now_1601();
    // Ten million steps are one second, so this deadline is a second in the past and leaves
    // nothing to wait for.
    EXPECT_EQ(ke_timeout_value_ns((int64_t)(now - 10000000)), 0u) << "passed";
    EXPECT_EQ(ke_timeout_value_ns(1), 0u);
    const uint64_t in_a_minute = ke_timeout_value_ns((int64_t)(now + 600000000ull));
    EXPECT_LE(in_a_minute, 60000 * ms);
    // The clock moves on between reading now and converting the deadline, so slightly less than 60
    // s remains; the lower bound allows one second for that.
    EXPECT_GE(in_a_minute, 59000 * ms);
    EXPECT_EQ(ke_timeout_value_ns(INT64_MAX), UINT64_MAX - 1);
    // This function takes the guest address of the timeout, not its value. Address 0 means wait
    // without limit, whereas a stored value of 0 is a poll.
    EXPECT_EQ(ke_timeout_ns(0), UINT64_MAX);
}

TEST_F(Sync, TimeoutsInRealWaits)
{
    const uint32_t ev = object();
    // A notification event that starts reset and stays so until the final set, so each timed wait
    // before that has to run out.
    kernel_call(ORD_KeInitializeEvent, {ev, 0, 0});
    timespec t0 = mono_now();
    EXPECT_EQ(ke_wait(ev, s.timeout(0)), KSTATUS_TIMEOUT) << "a poll";
    EXPECT_LT(elapsed_ms(t0), 1000.0);
    t0 = mono_now();
    EXPECT_EQ(ke_wait(ev, s.timeout(-1)), KSTATUS_TIMEOUT);
    EXPECT_GE(elapsed_ms(t0), 0.9) << "100 ns waits 1 ms";
    t0 = mono_now();
    EXPECT_EQ(ke_wait(ev, s.timeout((int64_t)(now_1601() - 50000000))), KSTATUS_TIMEOUT) << "absolute, passed";
    EXPECT_LT(elapsed_ms(t0), 1000.0);
    t0 = mono_now();
    EXPECT_EQ(ke_wait(ev, s.timeout((int64_t)(now_1601() + 300000))), KSTATUS_TIMEOUT) << "absolute, 30 ms ahead";
    // The deadline is on the wall clock but the wait is measured on the monotonic one, so the
    // bound is kept below the nominal 30 ms.
    EXPECT_GE(elapsed_ms(t0), 20.0);

    // 2^32 ms: a millisecond conversion would make this a poll (or an endless
    // wait at 2^32 - 1). It waits until the event is set.
    const uint32_t long_wait = s.timeout(-(int64_t)0x100000000 * 10000, 1);
    std::atomic<uint32_t> got{0xFFFFFFFFu};
    guest_test_thread w = guest_thread_start([&](sync_scratch) { got = ke_wait(ev, long_wait); });
    while (plat_sync_waiters(ke_shadow_lookup(ev)) < 1)
        std::this_thread::yield();
    // The thread is known to be waiting by now. The pause gives a wait that was wrongly cut short
    // time to end and store its status, which the next check would notice.
    plat_time_sleep_ms(30);
    EXPECT_EQ(got.load(), 0xFFFFFFFFu) << "still waiting";
    kernel_call(ORD_KeSetEvent, {ev, 1, 0});
    guest_thread_join(&w);
    EXPECT_EQ(got.load(), 0u);
    ke_shadow_release_range(ev, 16);
}

// ---- Statuses ------------------------------------------------------------------------------------

TEST(SyncStatus, HostResultsMapToGuestStatuses)
{
    // Signalled results keep their index, and abandoned ones add it to 0x80, so index 63 gives
    // 0xBF. A host value outside the known ranges, such as 0x7777, becomes the general failure
    // status.
    const struct {
        uint32_t host, guest;
    } cases[] = {
        {PLAT_WAIT_OBJECT_0, 0},          {PLAT_WAIT_OBJECT_0 + 5, 5},        {PLAT_WAIT_OBJECT_0 + 63, 63},
        {PLAT_WAIT_ABANDONED_0, 0x80},    {PLAT_WAIT_ABANDONED_0 + 3, 0x83},  {PLAT_WAIT_ABANDONED_0 + 63, 0xBF},
        {PLAT_WAIT_IO_COMPLETION, 0x101}, {PLAT_WAIT_TIMEOUT, 0x102},         {PLAT_WAIT_FAILED, 0xC0000001u},
        {0x7777, 0xC0000001u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ke_wait_status(c.host), c.guest) << std::hex << c.host;
}

TEST_F(Sync, WaitStatuses)
{
    uint32_t ev[3];
    for (uint32_t &e : ev) {
        e = object();
        kernel_call(ORD_KeInitializeEvent, {e, 0, 0});
    }
    const uint32_t array = object(4 * 100);
    for (uint32_t i = 0; i < 3; i++)
        sg_wr32(array + 4 * i, ev[i]);
    kernel_call(ORD_KeSetEvent, {ev[2], 1, 0});
    // The third argument is 1 for wait-any and 0 for wait-all. These are notification events, so
    // ev[2] remains set after this wait; the wait-all that follows times out because of the other
    // two.
    EXPECT_EQ(ke_wait_multiple(3, array, 1, s.timeout(0)), 2u) << "wait-any: the index";
    EXPECT_EQ(ke_wait_multiple(3, array, 0, s.timeout(0)), KSTATUS_TIMEOUT);
    kernel_call(ORD_KeSetEvent, {ev[0], 1, 0});
    kernel_call(ORD_KeSetEvent, {ev[1], 1, 0});
    EXPECT_EQ(ke_wait_multiple(3, array, 0, s.timeout(0)), 0u) << "wait-all";
    EXPECT_EQ(ke_wait(0x00123450u, s.timeout(0)), KSTATUS_UNSUCCESSFUL) << "no object";
    EXPECT_EQ(ke_wait_multiple(0, array, 1, s.timeout(0)), KSTATUS_INVALID_PARAMETER);

    // A count above 64 waits on the first 64 (the rest are not read).
    const uint32_t many = object(16 * 64);
    // All 64 events start set, and the array entries after them hold an address that fails a wait,
    // as checked above. An answer of 0 therefore shows that those entries were not used.
    for (uint32_t i = 0; i < 64; i++) {
        kernel_call(ORD_KeInitializeEvent, {many + 16 * i, 0, 1});
        sg_wr32(array + 4 * i, many + 16 * i);
    }
    for (uint32_t i = 64; i < 100; i++)
        sg_wr32(array + 4 * i, 0x00123450u);
    EXPECT_EQ(ke_wait_multiple(100, array, 0, s.timeout(0)), 0u);
    // The count is taken as unsigned: 0x80000002 would be negative as a signed number, but it is
    // cut to 64 like any other large count.
    EXPECT_EQ(ke_wait_multiple(0x80000002u, array, 0, s.timeout(0)), 0u);

    // An abandoned mutant at index 2 answers 0x82; alone at index 0, 0x80.
    for (uint32_t e : ev)
        kernel_call(ORD_KeResetEvent, {e});
    const uint32_t mut = object();
    // The thread creates the mutant as its owner and ends without releasing it, which is what
    // abandons it. The join comes before the wait so that the thread is known to have ended.
    guest_test_thread owner = guest_thread_start([&](sync_scratch) { kernel_call(ORD_KeInitializeMutant, {mut, 1}); });
    guest_thread_join(&owner);
    for (uint32_t i = 0; i < 3; i++)
        sg_wr32(array + 4 * i, ev[i]);
    sg_wr32(array + 8, mut);
    EXPECT_EQ(ke_wait_multiple(3, array, 1, s.timeout(0)), 0x82u);
    // The abandoned wait still made this thread the owner. It has to release the mutant before the
    // second thread can take it with a poll and abandon it in turn.
    kernel_call(ORD_KeReleaseMutant, {mut, 1, 0, 0});
    guest_test_thread owner2 = guest_thread_start([&](sync_scratch ws) { ke_wait(mut, ws.timeout(0)); });
    guest_thread_join(&owner2);
    EXPECT_EQ(ke_wait(mut, s.timeout(0)), 0x80u);
    kernel_call(ORD_KeReleaseMutant, {mut, 1, 0, 0});

    // An alertable wait returns for a queued APC, which runs.
    static std::atomic<int> ran;
    ran = 0;
    plat_apc_queue(PLAT_SYNC_CURRENT_THREAD, [](void *) { ran++; }, nullptr);
    EXPECT_EQ(ke_wait(ev[0], s.timeout(0), 0), KSTATUS_TIMEOUT) << "not alertable: the APC waits";
    EXPECT_EQ(ran.load(), 0);
    // The event is still reset, so the APC left queued by the previous wait is what ends this one,
    // well before its 5 s are up.
    EXPECT_EQ(ke_wait(ev[0], s.ms(5000), 1), KSTATUS_ALERTED);
    EXPECT_EQ(ran.load(), 1);
    plat_apc_queue(PLAT_SYNC_CURRENT_THREAD, [](void *) { ran++; }, nullptr);
    const uint32_t t = nt_event(0, 0);
    EXPECT_EQ(kernel_call(ORD_NtWaitForSingleObjectEx, {t, 1, 1, s.ms(5000)}), KSTATUS_ALERTED);
    EXPECT_EQ(ran.load(), 2);

    // Nt multiple waits: counts outside 1..64 and a null array are refused.
    const uint32_t t2 = nt_event(0, 1);
    sg_wr32(array, t);
    sg_wr32(array + 4, t2);
    // Token t is reset and t2 is set, so wait-any answers index 1 and the wait-all below times
    // out.
    EXPECT_EQ(kernel_call(ORD_NtWaitForMultipleObjectsEx, {2, array, 1, 1, 0, s.timeout(0)}), 1u);
    EXPECT_EQ(kernel_call(ORD_NtWaitForMultipleObjectsEx, {2, array, 0, 1, 0, s.timeout(0)}), KSTATUS_TIMEOUT);
    // Unlike the Ke wait above, which cuts a large count to 64, the Nt export refuses 65.
    for (uint32_t bad : {0u, 65u, 0xFFFFFFFFu})
        EXPECT_EQ(kernel_call(ORD_NtWaitForMultipleObjectsEx, {bad, array, 1, 1, 0, s.timeout(0)}),
                  KSTATUS_INVALID_PARAMETER)
            << bad;
    EXPECT_EQ(kernel_call(ORD_NtWaitForMultipleObjectsEx, {2, 0, 1, 1, 0, s.timeout(0)}), KSTATUS_INVALID_PARAMETER);

    // The shadow entries go by hand because TearDown closes just the Nt tokens, here t and t2.
    for (uint32_t e : ev)
        ke_shadow_release_range(e, 16);
    ke_shadow_release_range(many, 16 * 64);
    ke_shadow_release_range(mut, 16);
}
