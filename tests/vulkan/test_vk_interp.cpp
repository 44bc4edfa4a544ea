// The frame interpolator on lavapipe: argument refusals; identical,
// unchanged and scene-cut frames answered with the nearer real frame; a
// smooth pattern moved between the frames lands part of the way at t, checked
// against the pattern drawn at that place (PSNR) and by the motion the passes
// chose; dark pixels are not brightened; each call of the object's creation
// failing in turn is answered and leaves nothing; the working buffers follow
// the frame size, a failed creation of them is tried again, a frame beyond
// the device's storage range is refused and passes beyond its workgroup count
// in x run in rows of groups; each make is one submission with a fence wait
// of at most five seconds, and a timed-out or failed frame leaves the output
// alone and the next make works; the pass timing log and the dispatch skip
// mask. Failures are injected through the device's function table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_interp.h"

namespace {

typedef std::vector<uint8_t> frame;

uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Independent noise per channel in [lo, hi], with noisy alpha too.
frame noise(uint32_t w, uint32_t h, uint32_t seed, int lo = 0, int hi = 255)
{
    frame f((size_t)w * h * 4);
    for (size_t i = 0; i < f.size(); i++)
        f[i] = (uint8_t)(lo + hash((uint32_t)i * 2654435761u + seed) % (uint32_t)(hi - lo + 1));
    return f;
}

// Smooth value noise of one channel at any position: a random lattice every
// `cell` pixels, blended with smoothstep weights.
double smooth(double x, double y, uint32_t seed, double cell)
{
    const double fx = x / cell, fy = y / cell;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    auto at = [&](double i, double j) {
        return (hash((uint32_t)(int32_t)i * 73856093u ^ (uint32_t)(int32_t)j * 19349663u ^ seed) & 0xFFFF) / 65535.0;
    };
    auto s = [](double v) { return v * v * (3 - 2 * v); };
    const double u = s(fx - x0), v = s(fy - y0);
    const double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * u;
    const double bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * u;
    return top + (bottom - top) * v;
}

// A textured scene whose content has moved by (dx, dy) pixels.
frame pattern(uint32_t w, uint32_t h, double dx, double dy)
{
    frame f((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *p = &f[((size_t)y * w + x) * 4];
            for (int c = 0; c < 3; c++) {
                const double v = 0.6 * smooth(x - dx, y - dy, 11 + c, 9) + 0.4 * smooth(x - dx, y - dy, 40 + c, 4);
                p[c] = (uint8_t)std::lround(v * 255);
            }
            p[3] = 255;
        }
    return f;
}

double luma(const uint8_t *p)
{
    return (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
}

// The frame with alpha 255 everywhere: what a copy of a real frame gives.
frame opaque(frame f)
{
    for (size_t i = 3; i < f.size(); i += 4)
        f[i] = 255;
    return f;
}

// PSNR over the colour channels of the pixels at least `margin` from every edge.
double psnr(const frame &a, const frame &b, uint32_t w, uint32_t h, uint32_t margin)
{
    double sum = 0;
    size_t count = 0;
    for (uint32_t y = margin; y < h - margin; y++)
        for (uint32_t x = margin; x < w - margin; x++)
            for (int c = 0; c < 3; c++) {
                const double d = (double)a[((size_t)y * w + x) * 4 + c] - b[((size_t)y * w + x) * 4 + c];
                sum += d * d;
                count++;
            }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / count));
}

size_t first_difference(const frame &a, const frame &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? SIZE_MAX : std::min(a.size(), b.size());
}

class VkInterp : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(create(&ip), 0);
    }
    void TearDown() override
    {
        ml_vk_interp_destroy(ip);
        if (ml_vk_fn *table = ml_vk_fn_edit(dev.device))
            *table = *ml_vk_fn_loader();
        VkTest::TearDown();
    }
    int create(ml_vk_interp **out)
    {
        return ml_vk_interp_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, VK_NULL_HANDLE, out);
    }
    // One in-between frame; every successful output is opaque.
    frame make(const frame &a, const frame &b, uint32_t w, uint32_t h, float t, int *result = nullptr)
    {
        frame out((size_t)w * h * 4, 0x5A);
        const int r = ml_vk_interp_make(ip, a.data(), b.data(), w, h, t, out.data());
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0) << w << "x" << h << " t=" << t;
        if (r == 0)
            for (size_t i = 3; i < out.size(); i += 4)
                if (out[i] != 255) {
                    ADD_FAILURE() << "alpha " << (int)out[i] << " at pixel " << i / 4;
                    break;
                }
        return out;
    }
    // The per-pixel motion the last make chose, read from its working buffer
    // (lavapipe's one memory type is host-visible).
    std::vector<float> pixel_motion()
    {
        const size_t n = (size_t)ip->width * ip->height;
        std::vector<float> v(n * 4);
        void *p = nullptr;
        EXPECT_EQ(vkMapMemory(dev.device, ip->buffer_memory[2], 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
        if (p) {
            memcpy(v.data(), p, n * 16);
            vkUnmapMemory(dev.device, ip->buffer_memory[2]);
        }
        return v;
    }

    ml_vk_interp *ip = nullptr;
};

TEST_F(VkInterp, RefusesBadArgumentsAndLeavesTheOutput)
{
    const frame a = noise(16, 16, 1), b = noise(16, 16, 2);
    frame big(4097 * 16 * 4);
    struct Case {
        const char *what;
        bool no_interp, no_a, no_b, no_out;
        uint32_t w, h;
        float t;
    } cases[] = {
        {"no object", true, false, false, false, 16, 16, 0.5f},
        {"no frame A", false, true, false, false, 16, 16, 0.5f},
        {"no frame B", false, false, true, false, 16, 16, 0.5f},
        {"no output", false, false, false, true, 16, 16, 0.5f},
        {"width 7", false, false, false, false, 7, 16, 0.5f},
        {"width 4097", false, false, false, false, 4097, 16, 0.5f},
        {"height 7", false, false, false, false, 16, 7, 0.5f},
        {"height 4097", false, false, false, false, 16, 4097, 0.5f},
        {"t 0", false, false, false, false, 16, 16, 0.0f},
        {"t 1", false, false, false, false, 16, 16, 1.0f},
        {"t below 0", false, false, false, false, 16, 16, -0.25f},
        {"t NaN", false, false, false, false, 16, 16, NAN},
    };
    for (const Case &c : cases) {
        frame out(big.size(), 0x5A);
        const uint8_t *fa = c.w > 16 || c.h > 16 ? big.data() : a.data();
        const uint8_t *fb = c.w > 16 || c.h > 16 ? big.data() : b.data();
        EXPECT_EQ(ml_vk_interp_make(c.no_interp ? nullptr : ip, c.no_a ? nullptr : fa, c.no_b ? nullptr : fb, c.w, c.h,
                                    c.t, c.no_out ? nullptr : out.data()),
                  -3)
            << c.what;
        EXPECT_EQ(first_difference(out, frame(big.size(), 0x5A)), SIZE_MAX) << c.what;
        EXPECT_EQ(ip->width, 0u) << c.what << ": nothing was made";
    }
    // Creation needs the record's place and every handle but the cache.
    ml_vk_interp *other = (ml_vk_interp *)&other;
    EXPECT_EQ(ml_vk_interp_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, VK_NULL_HANDLE, nullptr), -3);
    EXPECT_EQ(ml_vk_interp_create(VK_NULL_HANDLE, dev.device, dev.queue, dev.queue_family, VK_NULL_HANDLE, &other), -3);
    EXPECT_EQ(ml_vk_interp_create(dev.physical_device, VK_NULL_HANDLE, dev.queue, dev.queue_family, VK_NULL_HANDLE, &other), -3);
    EXPECT_EQ(ml_vk_interp_create(dev.physical_device, dev.device, VK_NULL_HANDLE, dev.queue_family, VK_NULL_HANDLE, &other), -3);
    ml_vk_interp_destroy(nullptr);
}

// Pixels whose channels all differ by less than 1/170 (one step of 255) come
// whole from the nearer frame: A before the middle, B from it on; identical
// frames are the case where every pixel is unchanged. The nearer frame's own
// alpha gives way to 255.
TEST_F(VkInterp, UnchangedPixelsComeFromTheNearerFrame)
{
    const uint32_t w = 40, h = 24;
    const frame a = noise(w, h, 3);
    frame b = a;
    for (size_t i = 0; i < b.size(); i++)
        if (i % 4 != 3 && (hash((uint32_t)i) & 1))
            b[i] = (uint8_t)(b[i] < 255 ? b[i] + 1 : 254);
    for (float t : {0.125f, 0.25f, 0.49f, 0.5f, 0.75f, 0.875f}) {
        EXPECT_EQ(first_difference(make(a, a, w, h, t), opaque(a)), SIZE_MAX) << "identical, t=" << t;
        const frame &nearer = t < 0.5f ? a : b;
        EXPECT_EQ(first_difference(make(a, b, w, h, t), opaque(nearer)), SIZE_MAX) << "one step apart, t=" << t;
    }
}

// A change of the whole picture (every block's best match is far off) is a
// scene cut: the nearer real frame is shown as it is. The measure is the mean
// block error over the frame: with half the frame cut, even the moving half
// shows the nearer frame; with an eighth, the moving half is interpolated.
TEST_F(VkInterp, SceneCutGivesTheNearerFrame)
{
    const uint32_t w = 64, h = 48;
    const frame a = noise(w, h, 5, 0, 100), b = noise(w, h, 6, 155, 255);
    for (float t : {0.25f, 0.5f, 0.75f}) {
        EXPECT_EQ(first_difference(make(a, b, w, h, t), opaque(t < 0.5f ? a : b)), SIZE_MAX) << "t=" << t;
        EXPECT_EQ(first_difference(make(b, a, w, h, t), opaque(t < 0.5f ? b : a)), SIZE_MAX) << "reversed, t=" << t;
    }
    const uint32_t pw = 96, ph = 64;
    struct Case {
        uint32_t cut_rows; // at the bottom; the rows above hold a pattern moving by (8, 0)
        bool cut;
    } cases[] = {{32, true}, {8, false}};
    for (const Case &c : cases) {
        frame pa = pattern(pw, ph, 0, 0), pb = pattern(pw, ph, 8, 0);
        const frame dark = noise(pw, ph, 7, 0, 100), bright = noise(pw, ph, 8, 155, 255);
        const size_t from = (size_t)(ph - c.cut_rows) * pw * 4;
        std::copy(dark.begin() + from, dark.end(), pa.begin() + from);
        std::copy(bright.begin() + from, bright.end(), pb.begin() + from);
        const frame out = make(pa, pb, pw, ph, 0.25f);
        if (c.cut)
            EXPECT_EQ(first_difference(out, opaque(pa)), SIZE_MAX) << c.cut_rows << " rows cut";
        else
            EXPECT_LT(first_difference(out, opaque(pa)), (size_t)16 * pw * 4) << c.cut_rows << " rows cut";
    }
}

// A textured scene moved between the frames is drawn at t of the way: close
// to the scene drawn there (PSNR over the pixels away from the edges, where
// the new content comes in), by the motion the passes chose for nearly every
// inner pixel, and much closer than the plain blend of the two frames.
TEST_F(VkInterp, MovedPatternLandsPartOfTheWay)
{
    const uint32_t w = 96, h = 64, margin = 12;
    struct Case {
        double dx, dy;
        float t;
    } cases[] = {{8, 0, 0.5f}, {0, 8, 0.5f}, {-8, 0, 0.5f}, {8, 0, 0.25f}, {6, -4, 0.5f}, {6, -4, 0.25f}, {24, 0, 0.5f}};
    for (const Case &c : cases) {
        const frame a = pattern(w, h, 0, 0), b = pattern(w, h, c.dx, c.dy);
        const frame want = pattern(w, h, c.dx * c.t, c.dy * c.t);
        const frame out = make(a, b, w, h, c.t);
        const double ours = psnr(out, want, w, h, margin);
        frame blend(a.size());
        for (size_t i = 0; i < a.size(); i++)
            blend[i] = (uint8_t)std::lround(a[i] + (b[i] - a[i]) * (double)c.t);
        const double plain = psnr(blend, want, w, h, margin);
        EXPECT_GE(ours, 34.0) << "moved (" << c.dx << "," << c.dy << ") t=" << c.t << "; the plain blend gives " << plain;
        EXPECT_GE(ours, plain + 10.0) << "moved (" << c.dx << "," << c.dy << ") t=" << c.t;

        const std::vector<float> motion = pixel_motion();
        size_t inner = 0, right = 0;
        for (uint32_t y = margin; y < h - margin; y++)
            for (uint32_t x = margin; x < w - margin; x++) {
                const float *m = &motion[((size_t)y * w + x) * 4];
                inner++;
                right += m[0] == (float)c.dx && m[1] == (float)c.dy;
                EXPECT_LE(std::fabs(m[0]), 128.0f);
                EXPECT_LE(std::fabs(m[1]), 128.0f);
            }
        EXPECT_GE(right * 100, inner * 95) << "moved (" << c.dx << "," << c.dy << "): " << right << " of " << inner
                                           << " inner pixels found the motion";
    }
}

// A pixel that is dark in the nearer frame (luma below 0.08) is never
// brightened by more than 0.15 in luma, however confident the motion that
// would carry a bright object over it.
TEST_F(VkInterp, DarkPixelsAreNotBrightenedMuch)
{
    const uint32_t w = 96, h = 64;
    auto scene = [&](int left, uint32_t seed) {
        frame f = noise(w, h, seed, 0, 12);
        for (uint32_t y = 20; y < 44; y++)
            for (int x = left; x < left + 24; x++)
                for (int c = 0; c < 3; c++)
                    f[((size_t)y * w + x) * 4 + c] = (uint8_t)(180 + (hash(y * 131 + x * 7 + c) % 60));
        return f;
    };
    struct Case {
        int from, to;
        float t;
    } cases[] = {{20, 28, 0.25f}, {20, 28, 0.5f}, {20, 28, 0.75f}, {40, 24, 0.25f}, {40, 24, 0.75f}};
    for (const Case &c : cases) {
        const frame a = scene(c.from, 9), b = scene(c.to, 9);
        const frame out = make(a, b, w, h, c.t);
        const frame &nearer = c.t < 0.5f ? a : b;
        size_t dark = 0;
        for (size_t i = 0; i < out.size(); i += 4) {
            if (luma(&nearer[i]) >= 0.08)
                continue;
            dark++;
            EXPECT_LE(luma(&out[i]) - luma(&nearer[i]), 0.15 + 1.5 / 255) << "pixel " << i / 4 << " t=" << c.t;
        }
        EXPECT_GT(dark, (size_t)w * h / 2);
    }
}

// The working buffers are made for the frame size: a new size makes them
// again (the size is recorded, the frames are right at every size), the same
// size keeps them.
TEST_F(VkInterp, NewSizeRemakesTheBuffers)
{
    struct Case {
        uint32_t w, h;
        bool remade;
    } steps[] = {{16, 16, true}, {16, 16, false}, {24, 40, true}, {8, 8, true}, {16, 16, true}, {16, 16, false}};
    VkBuffer before = VK_NULL_HANDLE;
    for (const Case &s : steps) {
        const frame a = noise(s.w, s.h, s.w * 100 + s.h);
        EXPECT_EQ(first_difference(make(a, a, s.w, s.h, 0.5f), opaque(a)), SIZE_MAX) << s.w << "x" << s.h;
        EXPECT_EQ(ip->width, s.w);
        EXPECT_EQ(ip->height, s.h);
        if (!s.remade) {
            EXPECT_EQ(ip->buffers[0], before) << s.w << "x" << s.h;
        }
        before = ip->buffers[0];
        for (uint32_t i = 0; i < ML_VK_INTERP_BUFFERS; i++)
            EXPECT_NE(ip->buffers[i], VK_NULL_HANDLE);
    }
}

int g_allocations, g_fail_at;
VkResult VKAPI_CALL failing_allocate(VkDevice d, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *a,
                                     VkDeviceMemory *out)
{
    if (++g_allocations == g_fail_at)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return ml_vk_fn_loader()->AllocateMemory(d, info, a, out);
}

// Each Vulkan call of the object's creation fails in turn (through the
// device's function table): the creation answers that call's result with
// *out null and destroys what it made before (the fixture fails on anything
// left at device destruction). Ten calls make the object; its destruction
// waits for the device once.
TEST_F(VkInterp, EachFailingCallOfTheCreationIsAnsweredAndLeavesNothing)
{
    const int calls = vk_fault_each_create(
        dev.device, "interpolator", [&](void **out) { return create((ml_vk_interp **)out); },
        [](void *ip) { ml_vk_interp_destroy((ml_vk_interp *)ip); });
    EXPECT_EQ(calls, 11);
}

// A failed creation at a size change leaves nothing behind (the validation
// layer reports leaks at device destruction) and no size; the next call with
// that size tries again and works.
TEST_F(VkInterp, FailedCreationIsTriedAgain)
{
    const uint32_t w = 32, h = 16;
    const frame a = noise(w, h, 12);
    // The allocations of a size change: the four buffers', then the two images'.
    for (int fail_at : {1, 2, 3, 4, 5, 6}) {
        ml_vk_interp_destroy(ip);
        ip = nullptr;
        ASSERT_EQ(create(&ip), 0);
        g_allocations = 0;
        g_fail_at = fail_at;
        ml_vk_fn_edit(dev.device)->AllocateMemory = failing_allocate;
        int r = 0;
        const frame untouched = make(a, a, w, h, 0.25f, &r);
        EXPECT_EQ(r, VK_ERROR_OUT_OF_DEVICE_MEMORY) << "allocation " << fail_at;
        EXPECT_EQ(first_difference(untouched, frame(a.size(), 0x5A)), SIZE_MAX);
        EXPECT_EQ(ip->width, 0u);
        EXPECT_EQ(ip->staging, nullptr);
        for (uint32_t i = 0; i < ML_VK_INTERP_BUFFERS; i++)
            EXPECT_EQ(ip->buffers[i], VK_NULL_HANDLE);
        for (uint32_t i = 0; i < 2; i++)
            EXPECT_EQ(ip->images[i], VK_NULL_HANDLE);
        EXPECT_EQ(first_difference(make(a, a, w, h, 0.25f), opaque(a)), SIZE_MAX) << "the second try";
        EXPECT_EQ(ip->width, w);
    }
}

// Every buffer is bound whole as storage: a frame whose buffers exceed the
// device's storage range is refused before anything is made.
TEST_F(VkInterp, FrameBeyondTheStorageRangeIsRefused)
{
    ASSERT_LT(dev.properties.limits.maxStorageBufferRange, 16ull * 4096 * 4096) << "lavapipe's range is 128 MiB";
    const frame a((size_t)4096 * 4096 * 4, 7);
    frame out(a.size(), 0x5A);
    EXPECT_EQ(ml_vk_interp_make(ip, a.data(), a.data(), 4096, 4096, 0.5f, out.data()), -8);
    EXPECT_EQ(ip->width, 0u);
    EXPECT_EQ(ip->buffers[0], VK_NULL_HANDLE);
    EXPECT_EQ(out[0], 0x5A);
}

// A pass with more workgroups than the device allows across runs in rows of
// them and gives the same frame to the last pixel; a frame that needs more
// rows than the device allows is refused before anything is made. The
// object's copy of the device's limits stands for a smaller device (lavapipe
// allows 65,535 groups across, 4.2 million pixels).
TEST_F(VkInterp, PassesBeyondOneRowOfGroupsRunInRows)
{
    const uint32_t w = 72, h = 40; // 45 groups per pixel pass, 1 per search pass
    const frame a = pattern(w, h, 0, 0), b = pattern(w, h, 5, 3);
    const frame whole = make(a, b, w, h, 0.4f);
    struct Case {
        uint32_t across, down;
        int result;
    } cases[] = {{4, 12, 0}, {7, 7, 0}, {1, 45, 0}, {4, 11, -8}, {1, 44, -8}};
    for (const Case &c : cases) {
        ml_vk_interp *small = nullptr;
        ASSERT_EQ(create(&small), 0);
        small->max_groups[0] = c.across;
        small->max_groups[1] = c.down;
        std::swap(small, ip);
        int r = 0;
        const frame out = make(a, b, w, h, 0.4f, &r);
        std::swap(small, ip);
        EXPECT_EQ(r, c.result) << c.across << " x " << c.down;
        if (r == 0) {
            EXPECT_EQ(first_difference(out, whole), SIZE_MAX) << c.across << " x " << c.down;
        } else {
            EXPECT_EQ(small->width, 0u);
            EXPECT_EQ(small->buffers[0], VK_NULL_HANDLE);
        }
        ml_vk_interp_destroy(small);
    }
}

int g_submits, g_waits;
uint64_t g_wait_limit;
VkResult g_wait_answer, g_submit_answer;
VkResult VKAPI_CALL counting_submit(VkQueue q, uint32_t n, const VkSubmitInfo *info, VkFence fence)
{
    g_submits++;
    const VkResult r = g_submit_answer;
    g_submit_answer = VK_SUCCESS;
    return r != VK_SUCCESS ? r : ml_vk_fn_loader()->QueueSubmit(q, n, info, fence);
}
// The first wait after an answer is set returns it without waiting.
VkResult VKAPI_CALL bounded_wait(VkDevice d, uint32_t n, const VkFence *fences, VkBool32 all, uint64_t timeout)
{
    g_waits++;
    g_wait_limit = timeout;
    const VkResult r = g_wait_answer;
    g_wait_answer = VK_SUCCESS;
    return r != VK_SUCCESS ? r : ml_vk_fn_loader()->WaitForFences(d, n, fences, all, timeout);
}

// Each make submits once and waits at most five seconds. A wait that times
// out or fails, or a failed submission, is returned with the output left
// alone; the frame still in flight is waited for before the next make starts,
// and that make gives its own right frame.
TEST_F(VkInterp, OneSubmissionAndABoundedWaitPerFrame)
{
    const uint32_t w = 24, h = 16;
    ml_vk_fn *table = ml_vk_fn_edit(dev.device);
    table->QueueSubmit = counting_submit;
    table->WaitForFences = bounded_wait;
    struct Case {
        const char *what;
        VkResult submit, wait;
        int waits; // on the failing make
    } cases[] = {
        {"no failure", VK_SUCCESS, VK_SUCCESS, 1},
        {"wait times out", VK_SUCCESS, VK_TIMEOUT, 1},
        {"device lost while waiting", VK_SUCCESS, VK_ERROR_DEVICE_LOST, 1},
        {"submission fails", VK_ERROR_OUT_OF_HOST_MEMORY, VK_SUCCESS, 0},
    };
    uint32_t seed = 20;
    for (const Case &c : cases) {
        const frame a = noise(w, h, seed++), b = noise(w, h, seed++);
        g_submits = g_waits = 0;
        g_wait_limit = 0;
        g_submit_answer = c.submit;
        g_wait_answer = c.wait;
        int r = 0;
        const frame out = make(a, a, w, h, 0.25f, &r);
        const VkResult want = c.submit != VK_SUCCESS ? c.submit : c.wait;
        EXPECT_EQ(r, (int)want) << c.what;
        EXPECT_EQ(g_submits, 1) << c.what;
        EXPECT_EQ(g_waits, c.waits) << c.what;
        if (c.waits) {
            EXPECT_EQ(g_wait_limit, 5000000000ull) << c.what;
        }
        if (r != 0) {
            EXPECT_EQ(first_difference(out, frame(out.size(), 0x5A)), SIZE_MAX) << c.what << ": output left alone";
        } else {
            EXPECT_EQ(first_difference(out, opaque(a)), SIZE_MAX) << c.what;
        }
        // The next make: one submission, its frames and not the lost one.
        g_submits = g_waits = 0;
        EXPECT_EQ(first_difference(make(b, b, w, h, 0.75f), opaque(b)), SIZE_MAX) << "after " << c.what;
        EXPECT_EQ(g_submits, 1) << "after " << c.what;
        EXPECT_EQ(g_waits, r > 0 || r == VK_ERROR_DEVICE_LOST ? 2 : 1) << "after " << c.what;
        EXPECT_EQ(g_wait_limit, 5000000000ull);
    }
}

// With MARLUNE_VULKAN_INTERP_LOG a nonzero number the passes are timed and
// their means printed once every 300 frames; other values leave timing off.
TEST_F(VkInterp, PassTimesAreLoggedEveryThreeHundredFrames)
{
    const char *was = getenv("MARLUNE_VULKAN_INTERP_LOG");
    const std::string saved = was ? was : "";
    for (const char *v : {"", "0", "off", "0x0"}) {
        setenv("MARLUNE_VULKAN_INTERP_LOG", v, 1);
        ml_vk_interp *quiet = nullptr;
        ASSERT_EQ(create(&quiet), 0);
        EXPECT_EQ(quiet->timestamps, VK_NULL_HANDLE) << "'" << v << "'";
        ml_vk_interp_destroy(quiet);
    }
    setenv("MARLUNE_VULKAN_INTERP_LOG", "1", 1);
    ml_vk_interp_destroy(ip);
    ip = nullptr;
    ASSERT_EQ(create(&ip), 0);
    ASSERT_NE(ip->timestamps, VK_NULL_HANDLE) << "lavapipe times compute and graphics queues";
    if (was)
        setenv("MARLUNE_VULKAN_INTERP_LOG", saved.c_str(), 1);
    else
        unsetenv("MARLUNE_VULKAN_INTERP_LOG");

    const frame a = pattern(16, 16, 0, 0), b = pattern(16, 16, 2, 1);
    const std::regex line("\\[Vulkan interp GPU\\] upload [0-9]+\\.[0-9]{2} search/8 [0-9]+\\.[0-9]{2} "
                          "search/4 [0-9]+\\.[0-9]{2} search/2 [0-9]+\\.[0-9]{2} search/1 [0-9]+\\.[0-9]{2} "
                          "select [0-9]+\\.[0-9]{2} mix [0-9]+\\.[0-9]{2} ms\n");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 299; i++)
        make(a, b, 16, 16, 0.5f);
    const std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before.find("[Vulkan interp GPU]"), std::string::npos) << before;
    testing::internal::CaptureStderr();
    make(a, b, 16, 16, 0.5f);
    const std::string at = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(at, line)) << at;
    EXPECT_EQ(ip->timed_frames, 0u);
}

// Runs only as the child of SkipMaskIsReadAsANumber, with the mask in the
// environment: the second make's output is the first one's when the mix is
// skipped (the output region keeps what the last pass left), else its own.
TEST_F(VkInterp, DISABLED_SkipChild)
{
    const char *expect = getenv("INTERP_TEST_MIX_SKIPPED");
    ASSERT_NE(expect, nullptr) << "runs only as the child of VkInterpSkip.SkipMaskIsReadAsANumber";
    const frame a = noise(16, 16, 30), b = noise(16, 16, 31);
    frame first(a.size()), second(a.size());
    ASSERT_EQ(ml_vk_interp_make(ip, a.data(), a.data(), 16, 16, 0.5f, first.data()), 0);
    ASSERT_EQ(ml_vk_interp_make(ip, b.data(), b.data(), 16, 16, 0.5f, second.data()), 0);
    if (expect[0] == '1')
        EXPECT_EQ(first_difference(second, first), SIZE_MAX);
    else
        EXPECT_EQ(first_difference(second, opaque(b)), SIZE_MAX);
}

// Runs a child case of this program with the environment given; its verdict.
void run_child(const char *test, std::vector<std::string> env, const std::string &what)
{
    std::vector<std::string> all = vk_program_env();
    all.insert(all.end(), env.begin(), env.end());
    std::string out, err;
    const int status = program_run_all({"/proc/self/exe", std::string("--gtest_filter=VkInterp.DISABLED_") + test,
                                        "--gtest_also_run_disabled_tests"},
                                       all, &out, &err, 60000);
    EXPECT_EQ(status, 0) << what << "\n" << out << err;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << what << "\n" << out;
}

// MARLUNE_VULKAN_INTERP_SKIP is a decimal, hexadecimal or octal number whose
// bit (dispatch number - 1) skips that dispatch: bit 6 the mix, bits 1 to 5
// the searches and the selection (which identical frames do not need).
TEST(VkInterpSkip, SkipMaskIsReadAsANumber)
{
    struct Case {
        const char *mask, *mix_skipped;
    } cases[] = {{"64", "1"}, {"0x40", "1"}, {"0100", "1"}, {"0x3E", "0"}, {"0", "0"}};
    for (const Case &c : cases)
        run_child("SkipChild",
                  {std::string("MARLUNE_VULKAN_INTERP_SKIP=") + c.mask,
                   std::string("INTERP_TEST_MIX_SKIPPED=") + c.mix_skipped},
                  std::string("mask ") + c.mask);
}

} // namespace
