// The frame mailbox's bookkeeping: slots and the short queue at depth 1 and
// 2, the full mailbox that drops a frame, takes that refuse a record still
// holding a frame, the paced take and its late count, destroy refusal while a
// frame is out, the least-recently-used export entries with their leases, and
// the layout of a slot's shared buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "views/vr_mailbox_queue.h"

namespace {

ml_vk_gpu_mailbox *const OWNER = reinterpret_cast<ml_vk_gpu_mailbox *>(0x1000);

// Publishes one frame: 0 queued, else the claim's answer.
int publish(ml_vk_gpu_queue &q, uint64_t stamp = 0, int32_t entry = -1, uint32_t tag = 0)
{
    uint32_t slot = 99;
    const int r = ml_vk_gpu_queue_claim(&q, &slot);
    if (r)
        return r;
    ml_vk_gpu_frame f = {};
    f.slot = slot;
    f.stereo = 1;
    f.pacing_stamp = stamp;
    f.surface.color_addr = tag;
    ml_vk_gpu_queue_append(&q, OWNER, &f, entry);
    return 0;
}

uint32_t busy_slots(const ml_vk_gpu_queue &q)
{
    uint32_t n = 0;
    for (const auto &s : q.slots)
        n += s.busy;
    return n;
}

TEST(vr_mailbox_queue, depth_one_keeps_only_the_newest_frame_and_a_fifth_publish_finds_a_slot)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(publish(q), 0) << i;
    EXPECT_EQ(q.count, 1u);
    EXPECT_EQ(q.pending[0].sequence, 4u);
    EXPECT_EQ(busy_slots(q), 1u) << "the dropped frames' slots are free again";
    EXPECT_EQ(publish(q), 0);
    ml_vk_gpu_frame out = {};
    ASSERT_EQ(ml_vk_gpu_queue_take(&q, &out), 0);
    EXPECT_EQ(out.sequence, 5u);
    EXPECT_EQ(out.mailbox, OWNER);
    EXPECT_EQ(ml_vk_gpu_queue_take(&q, &out), -3) << "the record still holds a frame";
}

TEST(vr_mailbox_queue, a_fifth_publish_with_four_frames_out_answers_1)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    ml_vk_gpu_frame taken[4] = {};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(publish(q), 0);
        ASSERT_EQ(ml_vk_gpu_queue_take(&q, &taken[i]), 0);
        EXPECT_EQ(taken[i].sequence, (uint64_t)i + 1);
        EXPECT_EQ(taken[i].slot, (uint32_t)i);
    }
    EXPECT_EQ(publish(q), 1);
    EXPECT_EQ(q.sequence, 4u) << "a dropped frame uses no number";
    ml_vk_gpu_queue_release(&q, &taken[2]);
    const ml_vk_gpu_frame zero = {};
    EXPECT_EQ(memcmp(&taken[2], &zero, sizeof zero), 0) << "the record is cleared";
    ml_vk_gpu_queue_release(&q, &taken[2]);  // a second release does nothing
    EXPECT_EQ(busy_slots(q), 3u);
    ASSERT_EQ(publish(q), 0);
    EXPECT_EQ(q.pending[0].slot, 2u);
}

TEST(vr_mailbox_queue, sequence_exhausted)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    q.sequence = UINT64_MAX;
    uint32_t slot = 7;
    EXPECT_EQ(ml_vk_gpu_queue_claim(&q, &slot), -10);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(busy_slots(q), 0u);
    q.sequence = UINT64_MAX - 1;
    EXPECT_EQ(publish(q), 0);
    EXPECT_EQ(q.pending[0].sequence, UINT64_MAX);
}

TEST(vr_mailbox_queue, depth_two_drops_the_older_of_two_only_after_the_newer_is_complete)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    const struct {
        uint32_t asked, depth;
    } depths[] = {{0, 1}, {1, 1}, {2, 2}, {7, 2}};
    for (const auto &d : depths) {
        ml_vk_gpu_queue_set_depth(&q, d.asked);
        EXPECT_EQ(q.depth, d.depth) << d.asked;
    }
    ASSERT_EQ(publish(q, 0, -1, 0xA), 0);
    EXPECT_EQ(ml_vk_gpu_queue_room_newer(&q), nullptr);
    ASSERT_EQ(publish(q, 0, -1, 0xB), 0);
    EXPECT_EQ(q.count, 2u);
    const ml_vk_gpu_frame *newer = ml_vk_gpu_queue_room_newer(&q);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->surface.color_addr, 0xBu) << "the caller waits for the newer frame's copies";
    ASSERT_EQ(publish(q, 0, -1, 0xC), 0);
    EXPECT_EQ(q.count, 2u);
    EXPECT_EQ(q.pending[0].surface.color_addr, 0xBu);
    EXPECT_EQ(q.pending[1].surface.color_addr, 0xCu);
    EXPECT_EQ(busy_slots(q), 2u);
    ml_vk_gpu_queue_set_depth(&q, 1);
    EXPECT_EQ(ml_vk_gpu_queue_room_newer(&q), nullptr) << "depth 1 never waits";
}

TEST(vr_mailbox_queue, takes_refuse_bad_records_and_leave_the_queue_alone)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    ml_vk_gpu_frame out = {};
    EXPECT_EQ(ml_vk_gpu_queue_take(&q, &out), 1);
    ASSERT_EQ(publish(q), 0);
    EXPECT_EQ(ml_vk_gpu_queue_take(nullptr, &out), -3);
    EXPECT_EQ(ml_vk_gpu_queue_take(&q, nullptr), -3);
    out.snapshot = reinterpret_cast<ml_vk_texture *>(0x40);
    EXPECT_EQ(ml_vk_gpu_queue_take(&q, &out), -3);
    EXPECT_EQ(q.count, 1u);
    out = {};
    out.mailbox = OWNER;
    const ml_vk_gpu_take_now now = {0, 0, 1, 0};
    EXPECT_EQ(ml_vk_gpu_queue_take_ready(&q, &out, &now), -3);
    EXPECT_EQ(q.count, 1u);
}

TEST(vr_mailbox_queue, paced_take)
{
    const uint64_t T0 = 1000000000;
    const struct {
        uint64_t stamp;        // the frame's pacing stamp
        int clock_set;
        uint64_t clock;
        int done;
        uint64_t since_take;   // ns since the last paced take
        int want;
        uint32_t want_late;
    } cases[] = {
        {500, 1, 400, 1, 0, 1, 0},         // not due yet: no late mark
        {500, 1, 400, 0, 99999999, 1, 0},
        {500, 1, 500, 1, 0, 0, 0},         // due and complete
        {500, 0, 0, 1, 0, 0, 0},           // no clock: the stamp is not waited for
        {500, 1, 600, 0, 0, 1, 1},         // due, copies not done: late
        {0, 0, 0, 0, 15666666, 1, 0},      // without a stamp, late only after a frame's time
        {0, 0, 0, 0, 15666667, 1, 1},
        {0, 0, 0, 1, 99999999, 0, 0},
    };
    for (const auto &c : cases) {
        ml_vk_gpu_queue q;
        ml_vk_gpu_queue_init(&q);
        q.last_take_ns = T0;
        ASSERT_EQ(publish(q, c.stamp), 0);
        ml_vk_gpu_frame out = {};
        const ml_vk_gpu_take_now now = {c.clock_set, c.clock, c.done, T0 + c.since_take};
        const uint64_t late_before = ml_vk_gpu_mailbox_gpu_late_count();
        EXPECT_EQ(ml_vk_gpu_queue_take_ready(&q, &out, &now), c.want) << c.stamp << " " << c.clock << " " << c.done;
        EXPECT_EQ(q.count ? q.pending[0].late : out.late, c.want_late) << c.stamp << " " << c.since_take;
        EXPECT_EQ(ml_vk_gpu_mailbox_gpu_late_count(), late_before);
        if (c.want == 0) {
            EXPECT_EQ(q.last_take_ns, T0 + c.since_take);
        }
        // Once the copies are done, a late frame is taken and counted.
        if (c.want_late) {
            const ml_vk_gpu_take_now later = {1, UINT64_MAX, 1, T0 + c.since_take + 1};
            EXPECT_EQ(ml_vk_gpu_queue_take_ready(&q, &out, &later), 0);
            EXPECT_EQ(out.late, 1u);
            EXPECT_EQ(ml_vk_gpu_mailbox_gpu_late_count(), late_before + 1);
        }
    }
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    ml_vk_gpu_frame out = {};
    const ml_vk_gpu_take_now now = {0, 0, 1, 0};
    EXPECT_EQ(ml_vk_gpu_queue_take_ready(&q, &out, &now), 1) << "nothing pending";
}

TEST(vr_mailbox_queue, destroy_is_refused_while_a_frame_is_out)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    EXPECT_EQ(ml_vk_gpu_queue_busy(&q), 0);
    ASSERT_EQ(publish(q), 0);
    EXPECT_EQ(ml_vk_gpu_queue_busy(&q), 0) << "a pending frame does not hold destruction";
    ml_vk_gpu_frame out = {};
    ASSERT_EQ(ml_vk_gpu_queue_take(&q, &out), 0);
    EXPECT_EQ(ml_vk_gpu_queue_busy(&q), 1);
    EXPECT_EQ(ml_vk_gpu_queue_holds(&q, &out), 1);
    ml_vk_gpu_queue_release(&q, &out);
    EXPECT_EQ(ml_vk_gpu_queue_busy(&q), 0);
    // A claimed slot being copied also holds it.
    uint32_t slot;
    ASSERT_EQ(ml_vk_gpu_queue_claim(&q, &slot), 0);
    EXPECT_EQ(ml_vk_gpu_queue_busy(&q), 1);
    ml_vk_gpu_queue_free_slot(&q, slot);
    EXPECT_EQ(ml_vk_gpu_queue_busy(&q), 0);
}

TEST(vr_mailbox_queue, a_stale_record_no_longer_holds_its_slot)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    ASSERT_EQ(publish(q), 0);
    ml_vk_gpu_frame first = {};
    ASSERT_EQ(ml_vk_gpu_queue_take(&q, &first), 0);
    ml_vk_gpu_frame copy = first;
    ml_vk_gpu_queue_release(&q, &first);
    EXPECT_EQ(ml_vk_gpu_queue_holds(&q, &copy), 0) << "slot free";
    ASSERT_EQ(publish(q), 0);  // the same slot, a new number
    EXPECT_EQ(q.pending[0].slot, copy.slot);
    EXPECT_EQ(ml_vk_gpu_queue_holds(&q, &copy), 0) << "another frame's slot";
    EXPECT_EQ(ml_vk_gpu_queue_holds(&q, &q.pending[0]), 1);
}

TEST(vr_mailbox_queue, export_entries_are_reused_by_target_and_replaced_least_recently_used)
{
    ml_vk_gpu_queue q;
    ml_vk_gpu_queue_init(&q);
    int fresh = -1;
    // Eight targets fill the eight entries in order.
    for (uint64_t id = 1; id <= 8; ++id) {
        const int32_t e = ml_vk_gpu_queue_export_entry(&q, id, &fresh);
        ASSERT_EQ(e, (int32_t)id - 1);
        EXPECT_EQ(fresh, 1);
        ml_vk_gpu_queue_export_store(&q, e, id);
    }
    // Target 1 again: its own entry, renewed.
    EXPECT_EQ(ml_vk_gpu_queue_export_entry(&q, 1, &fresh), 0);
    EXPECT_EQ(fresh, 0);
    // A ninth target replaces the least recently used: target 2's entry.
    int32_t e = ml_vk_gpu_queue_export_entry(&q, 9, &fresh);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(fresh, 1);
    ml_vk_gpu_queue_export_store(&q, e, 9);
    // Leased entries are never replaced: lease entry 2 (target 3) through a published frame.
    ASSERT_EQ(publish(q, 0, 2), 0);
    EXPECT_EQ(q.exports[2].leases, 1u);
    e = ml_vk_gpu_queue_export_entry(&q, 10, &fresh);
    EXPECT_EQ(e, 3) << "target 3's entry is leased; target 4's is next";
    // Dropping the frame (depth 1, a new publish) gives the lease back.
    ASSERT_EQ(publish(q), 0);
    EXPECT_EQ(q.exports[2].leases, 0u);
    // With every entry leased the eyes are copied.
    ml_vk_gpu_queue r;
    ml_vk_gpu_queue_init(&r);
    for (int i = 0; i < ML_VK_GPU_EXPORTS; ++i)
        r.exports[i].leases = 1;
    EXPECT_EQ(ml_vk_gpu_queue_export_entry(&r, 5, &fresh), -1);
    EXPECT_EQ(fresh, 0);
    // A taken frame's lease ends with its release.
    ml_vk_gpu_queue t;
    ml_vk_gpu_queue_init(&t);
    ASSERT_EQ(publish(t, 0, 5), 0);
    ml_vk_gpu_frame out = {};
    ASSERT_EQ(ml_vk_gpu_queue_take(&t, &out), 0);
    EXPECT_EQ(t.exports[5].leases, 1u);
    ml_vk_gpu_queue_release(&t, &out);
    EXPECT_EQ(t.exports[5].leases, 0u);
    EXPECT_EQ(t.slots[0].export_entry, 0u);
}

TEST(vr_mailbox_queue, shared_buffer_layout)
{
    const struct {
        uint32_t ew, eh;
        uint64_t hud, lens, buffer;
        uint64_t hud_offset, lens_offset;
        uint32_t lens_in;
    } cases[] = {
        {960, 1080, 640 * 480 * 4, 1024 * 1024 * 4, 32 << 20, 8294400, 8294400 + 1228800, 1},
        {960, 1080, 640 * 480 * 4, 1024 * 1024 * 4, 8294400 + 1228800 + 1024 * 1024 * 4, 8294400, 9523200, 1},
        {960, 1080, 640 * 480 * 4, 1024 * 1024 * 4, 8294400 + 1228800 + 1024 * 1024 * 4 - 1, 8294400, 9523200, 0},
        {960, 1080, 0, 4096, 9000000, 8294400, 8294400, 1},  // no HUD: the lens at the HUD's offset
        {1001, 3, 4, 4, 1 << 20, 24064, 24320, 1},           // 24,024 rounded up; 24,068 rounded up
        {1001, 3, 0, 0, 1 << 20, 24064, 24064, 0},           // no lens
    };
    for (const auto &c : cases) {
        ml_vk_gpu_layout l;
        ml_vk_gpu_layout_of(c.ew, c.eh, c.hud, c.lens, c.buffer, &l);
        EXPECT_EQ(l.eyes_bytes, 2ull * c.ew * c.eh * 4);
        EXPECT_EQ(l.hud_offset, c.hud_offset) << c.ew << "x" << c.eh;
        EXPECT_EQ(l.lens_offset, c.lens_offset) << c.ew << "x" << c.eh << " hud " << c.hud;
        EXPECT_EQ(l.lens, c.lens_in) << c.buffer;
        EXPECT_EQ(l.hud_offset % 256, 0u);
        EXPECT_EQ(l.lens_offset % 256, 0u);
    }
    ml_vk_immersive_frame info = {};
    info.eye_width = 960, info.eye_height = 1080;
    const struct {
        uint32_t w, h;
        int fits;
    } eyes[] = {{1920, 1080, 1}, {1918, 1080, 0}, {960, 1080, 0}, {1920, 1079, 0}, {3840, 2160, 0}};
    for (const auto &e : eyes)
        EXPECT_EQ(ml_vk_gpu_eyes_fit(e.w, e.h, &info), e.fits) << e.w << "x" << e.h;
    EXPECT_EQ(ml_vk_gpu_eyes_fit(1920, 1080, nullptr), 0);
}

} // namespace
