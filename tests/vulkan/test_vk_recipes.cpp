// Recipes: the record and its checks, the identity set, the recipe path and
// the thread count as pure functions; on lavapipe, recipe files of every
// kind (missing, torn, mixed, duplicated, only invalid) loaded, rewritten
// and precompiled into a pipeline cache, the wait and its progress, appends
// from draws, and the background builder's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_time.h"
#include "support/file_bytes.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"
#include "support/xbe_tool.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_recipes.h"
#include "vulkan/vk_target.h"

namespace {

typedef std::vector<uint8_t> bytes;

// The address of a value that lives to the end of the full expression.
template <class T> const T *addr(const T &value) { return &value; }

// The i-th of many distinct plain recipes (64 x 48, depth 130).
ml_vk_recipe recipe_n(uint32_t i)
{
    // The index is spread over four fields like mixed digits: write mask 1 to 15, then cull mode,
    // front face and alpha test. Index 20 gives mask 6 and cull mode 1. The pattern repeats after
    // 15 * 4 * 2 * 2 = 240, so indexes from 0 to 239 give distinct keys and 240 equals 0 again.
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    key.blend.write_mask = 1 + i % 15;
    key.cull_mode = (i / 15) % 4;
    key.front_face = (i / 60) % 2;
    key.alpha_test = (i / 120) % 2;
    ml_vk_recipe r;
    ml_vk_recipe_make(&r, 64, 48, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, &key);
    return r;
}

bytes bytes_of(const std::vector<ml_vk_recipe> &records)
{
    bytes b(records.size() * sizeof(ml_vk_recipe));
    // An empty vector may hand out a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (!records.empty())
        memcpy(b.data(), records.data(), b.size());
    return b;
}

// ASSERT_TRUE needs a function that returns void, and it leaves just this helper. After a failed
// write the calling test goes on with whatever the path holds.
void write_file(const std::string &path, const bytes &b) { ASSERT_TRUE(file_bytes_write(path, b)) << path; }

bytes read_file(const std::string &path) { return xbe_read_file(path); }

TEST(VkRecipeRecord, TheRecordHoldsItsFieldsAndNoAddress)
{
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    key.depth.next = 0x00007F1234567890ull; // as a create-info chain would hold it
    // These start non-zero, like the address above, so the zero bytes expected below must come
    // from ml_vk_recipe_make and not from the default key.
    key.depth.flags = 3;
    key.depth.pad = 9;
    ml_vk_recipe r;
    ml_vk_recipe_make(&r, 640, 480, 129, 1, &key);
    const uint8_t *b = (const uint8_t *)&r;
    // The length is given because the tag contains zero bytes, at which a string comparison would
    // stop.
    EXPECT_EQ(memcmp(b, "VKRP\x01\xA9\x00\x00", 8), 0);
    const uint32_t words[4] = {640, 480, 129, 1};
    // Four 32-bit words follow the 8-byte tag in the order width, height, depth format, variant.
    // The key therefore starts at byte 8 + 16 = 24, the base of the offsets below.
    EXPECT_EQ(memcmp(b + 8, words, 16), 0);
    uint32_t s_type;
    memcpy(&s_type, b + 24 + 32, 4);
    // 25 is VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO. It sits at byte 32 of the
    // key, and validation rejects a record with another value there.
    EXPECT_EQ(s_type, 25u);
    // Key bytes 36 to 51 cover the padding, the chain pointer and the flags of the depth state.
    // Zeroing them makes the stored bytes independent of the addresses of one run.
    for (int i = 36; i < 52; i++)
        EXPECT_EQ(b[24 + i], 0) << "key byte " << i;
    // Everything else of the key is copied as it was.
    EXPECT_EQ(memcmp(b + 24, &key, 32), 0);
    // The copied part resumes at key byte 52, right after the cleared range, and runs to the end
    // of the key.
    EXPECT_EQ(memcmp(b + 24 + 52, (const uint8_t *)&key + 52, sizeof key - 52), 0);
    EXPECT_EQ(ml_vk_recipe_valid(&r), 1);
}

TEST(VkRecipeRecord, OutOfRangeRecordsAreOfAnotherLayout)
{
    // A case edits one property of a valid record, mostly on both sides of a limit: 16384 passes
    // and 16385 fails, program length 136 passes and 137 fails. The accepted depth formats here
    // are the ones with both depth and stencil in 129 and 130. 126 has no stencil and 131 is no
    // depth format. Pointer bytes do not matter to validity.
    struct Case {
        const char *what;
        void (*change)(ml_vk_recipe *);
        int valid;
    } cases[] = {
        {"as made", [](ml_vk_recipe *) {}, 1},
        {"width 0", [](ml_vk_recipe *r) { r->width = 0; }, 0},
        {"width 16384", [](ml_vk_recipe *r) { r->width = 16384; }, 1},
        {"width 16385", [](ml_vk_recipe *r) { r->width = 16385; }, 0},
        {"height 0", [](ml_vk_recipe *r) { r->height = 0; }, 0},
        {"height 16385", [](ml_vk_recipe *r) { r->height = 16385; }, 0},
        {"depth format 0", [](ml_vk_recipe *r) { r->depth_format = 0; }, 0},
        {"depth format 129", [](ml_vk_recipe *r) { r->depth_format = 129; }, 1},
        {"depth format 126", [](ml_vk_recipe *r) { r->depth_format = 126; }, 0},
        {"depth format 131", [](ml_vk_recipe *r) { r->depth_format = 131; }, 0},
        {"variant 1", [](ml_vk_recipe *r) { r->variant = 1; }, 1},
        {"variant 2", [](ml_vk_recipe *r) { r->variant = 2; }, 0},
        {"magic", [](ml_vk_recipe *r) { r->magic[5] = 0xAA; }, 0},
        {"structure type 24", [](ml_vk_recipe *r) { r->key.depth.s_type = 24; }, 0},
        {"fragment path 4", [](ml_vk_recipe *r) { r->key.fragment_kind = 4; }, 0},
        {"program length 136", [](ml_vk_recipe *r) { r->key.vertex_path = 1, r->key.program_length = 136; }, 1},
        {"program length 137", [](ml_vk_recipe *r) { r->key.vertex_path = 1, r->key.program_length = 137; }, 0},
        {"blend factor out of range", [](ml_vk_recipe *r) { r->key.blend.src_color = 99; }, 0},
        {"compare op out of range", [](ml_vk_recipe *r) { r->key.depth.depth_compare = 8; }, 0},
        {"cull mode 4", [](ml_vk_recipe *r) { r->key.cull_mode = 4; }, 0},
        {"pointer bytes set", [](ml_vk_recipe *r) { r->key.depth.next = 0xFFFF0000; }, 1},
    };
    for (const Case &c : cases) {
        // A new record for each case keeps the changes from adding up, so a rejection can be put
        // down to the one named edit.
        ml_vk_recipe r = recipe_n(0);
        c.change(&r);
        EXPECT_EQ(ml_vk_recipe_valid(&r), c.valid) << c.what;
    }
}

TEST(VkRecipeRecord, IdentityIsTheKeyIdentityAndNeverZero)
{
    // With a null device the identity must equal key_identity for depth format 130. That ties the
    // records in a file to the identities computed from a pipeline key, so a pipeline loaded from
    // a file is recognised when a draw asks for it.
    const ml_vk_recipe r = recipe_n(3);
    EXPECT_EQ(ml_vk_recipe_identity(VK_NULL_HANDLE, &r), key_identity(0, 130, 0, &r.key));
    ml_vk_recipe other = r;
    other.variant = 1;
    EXPECT_NE(ml_vk_recipe_identity(VK_NULL_HANDLE, &other), ml_vk_recipe_identity(VK_NULL_HANDLE, &r));
    other = r;
    other.key.depth.next = 0x1000; // not hashed
    EXPECT_EQ(ml_vk_recipe_identity(VK_NULL_HANDLE, &other), ml_vk_recipe_identity(VK_NULL_HANDLE, &r));
    other = r;
    // Two records that differ in width alone share one identity, even though their bytes differ.
    // Comparing records with memcmp would therefore not give the same answer as comparing
    // identities.
    other.width = 640; // the width is no part of the identity
    EXPECT_EQ(ml_vk_recipe_identity(VK_NULL_HANDLE, &other), ml_vk_recipe_identity(VK_NULL_HANDLE, &r));
}

TEST(VkRecipeSeen, ZeroIsKeptAsOneAndTheTableGrowsAtHalf)
{
    ml_vk_seen_set set = {};
    // Zero is stored as 1, so the two values share one entry: after this insert, 1 is found and
    // inserting either of them again returns 0. The first insert also allocates the table, with
    // 1024 slots.
    EXPECT_EQ(ml_vk_seen_insert(&set, 0), 1);
    EXPECT_EQ(ml_vk_seen_has(&set, 1), 1);
    EXPECT_EQ(ml_vk_seen_insert(&set, 1), 0);
    EXPECT_EQ(ml_vk_seen_insert(&set, 0), 0);
    EXPECT_EQ(set.capacity, 1024u);
    // Values that share their low bits probe past each other.
    for (uint64_t i = 1; set.count < 512; i++)
        ASSERT_EQ(ml_vk_seen_insert(&set, i << 10), 1);
    EXPECT_EQ(set.capacity, 1024u);
    // 512 entries fill exactly half of 1024 slots and still fit. The 513th makes the table double
    // to 2048.
    EXPECT_EQ(ml_vk_seen_insert(&set, 7), 1);
    EXPECT_EQ(set.capacity, 2048u);
    EXPECT_EQ(set.count, 513u);
    // Growing changes where entries belong, so the values from before the growth are looked up
    // again.
    for (uint64_t i = 1; i < 512; i++)
        EXPECT_EQ(ml_vk_seen_has(&set, i << 10), 1) << i;
    EXPECT_EQ(ml_vk_seen_has(&set, 1), 1);
    EXPECT_EQ(ml_vk_seen_has(&set, 7), 1);
    EXPECT_EQ(ml_vk_seen_has(&set, 8), 0);
    ml_vk_seen_free(&set);
    // A freed set can still be asked and answers as an empty one.
    EXPECT_EQ(ml_vk_seen_has(&set, 7), 0);
}

TEST(VkRecipePath, TheExtensionOfTheLastComponentIsReplaced)
{
    // Just a dot after the last slash starts an extension: the folder a.b keeps its name and c
    // gains the extension. Of several dots the last one counts, and a leading dot counts too, so
    // .cache turns into .recipes.
    struct {
        const char *cache, *recipes;
    } cases[] = {
        {"/save/vulkan-pipelines.cache", "/save/vulkan-pipelines.recipes"},
        {"/x/a.b/c", "/x/a.b/c.recipes"},
        {"c", "c.recipes"},
        {"a.b.c", "a.b.recipes"},
        {"/x/.cache", "/x/.recipes"},
        {"", ".recipes"},
    };
    for (const auto &c : cases) {
        char *p = ml_vk_recipe_path(c.cache);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, c.recipes) << c.cache;
        // The returned path is a separate allocation that the caller releases with free.
        free(p);
    }
    EXPECT_EQ(ml_vk_recipe_path(nullptr), nullptr);
}

TEST(VkRecipeThreads, CountFromTheSettingOrTheProcessors)
{
    // A setting wins over the processor text, which wins over the online count. Without a setting
    // the result is the processors less one, held between 4 and 16: 8 gives 7, 5 gives 4, 18 gives
    // 17 and is cut to 16. A failed count of -1 gives 4. A setting is held between 1 and 16
    // instead, so 3 stays 3, 0 becomes 1 and 40 becomes 16.
    struct {
        const char *setting, *processors;
        long online;
        uint32_t threads;
    } cases[] = {
        {nullptr, "2", 99, 4},  {nullptr, "8", 99, 7},   {nullptr, "32", 99, 16}, {nullptr, "4", 99, 4},
        {nullptr, "5", 99, 4},  {nullptr, "17", 99, 16}, {nullptr, "18", 99, 16}, {nullptr, nullptr, 2, 4},
        {nullptr, nullptr, 8, 7}, {nullptr, nullptr, 32, 16}, {nullptr, nullptr, -1, 4}, {"3", "32", 32, 3},
        {"0", "32", 32, 1},     {"40", nullptr, 2, 16},  {"-5", nullptr, 8, 1},   {"16", nullptr, 8, 16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ml_vk_precompile_thread_count(c.setting, c.processors, c.online), c.threads)
            << (c.setting ? c.setting : "unset") << " / " << (c.processors ? c.processors : "unset") << " / "
            << c.online;
}

TEST(VkRecipeRead, RecordsAreTakenOnceAndCutTailsCounted)
{
    const ml_vk_recipe a = recipe_n(1), b = recipe_n(2);
    ml_vk_recipe bad = recipe_n(3);
    bad.width = 0;
    // A cut record counts as one invalid record whatever its length, and the whole records before
    // it are kept. In the torn case the tail is the start of b, which is already present, yet it
    // counts as invalid and not as a duplicate.
    struct Case {
        const char *what;
        std::vector<ml_vk_recipe> records;
        size_t tail; // bytes of a further record cut off
        size_t added, duplicates, invalid;
    } cases[] = {
        {"empty", {}, 0, 0, 0, 0},
        {"two", {a, b}, 0, 2, 0, 0},
        {"duplicate", {a, a}, 0, 1, 1, 0},
        {"width 0", {bad}, 0, 0, 0, 1},
        {"mixed", {a, bad, b}, 0, 2, 0, 1},
        {"torn", {a, b}, 1000, 2, 0, 1},
        {"only a cut record", {}, 2703, 0, 0, 1},
    };
    for (const Case &c : cases) {
        bytes data = bytes_of(c.records);
        const bytes extra = bytes_of({b});
        data.insert(data.end(), extra.begin(), extra.begin() + c.tail);
        // fmemopen treats a null buffer as a request to allocate its own, so an empty vector
        // passes a non-null pointer with length 0. The stream reads from data directly, which must
        // stay unchanged until fclose.
        FILE *f = fmemopen(data.empty() ? (void *)"" : data.data(), data.size(), "rb");
        ASSERT_NE(f, nullptr);
        ml_vk_recipe_set set = {};
        ml_vk_recipe_tally tally = {};
        ml_vk_recipes_read(f, VK_NULL_HANDLE, &set, &tally);
        fclose(f);
        EXPECT_EQ(tally.added, c.added) << c.what;
        EXPECT_EQ(tally.duplicates, c.duplicates) << c.what;
        EXPECT_EQ(tally.invalid, c.invalid) << c.what;
        EXPECT_EQ(set.count, c.added) << c.what;
        // The set owns memory that grows with the records read, and a new one is made for the next
        // case.
        ml_vk_recipe_set_free(&set);
    }
}

// ---- On lavapipe ----------------------------------------------------------------------------------

std::vector<std::pair<uint32_t, uint64_t>> s_progress;
// Keeps the calls in order, so that a test can check both the reports during a wait and the final
// (0, 0).
void progress(uint32_t done, uint64_t total) { s_progress.push_back({done, total}); }

// These switches steer the build hook below. They are atomic because the test thread sets them
// while builder threads read them.
std::atomic<int> s_slow_ms{0};
std::atomic<int> s_fail_builds{0};
std::atomic<int> s_hold{0};
std::atomic<VkPipelineCache> s_cache_wanted{VK_NULL_HANDLE};
std::atomic<int> s_builds_into_cache{0}, s_builds_elsewhere{0};

// Takes the place of vkCreateGraphicsPipelines in the device's function table. It holds, counts,
// delays, and then fails or builds. Counting comes before the failure, so failed builds are
// counted as well.
VkResult VKAPI_CALL slow_or_failing_build(VkDevice d, VkPipelineCache c, uint32_t n,
                                          const VkGraphicsPipelineCreateInfo *info, const VkAllocationCallbacks *a,
                                          VkPipeline *out)
{
    // A held build does not return until s_hold is 0 again. It has to be cleared before the
    // builders are stopped, or a stop that waits for them would hang.
    while (s_hold.load())
        plat_time_sleep_ms(1);
    if (c && c == s_cache_wanted.load())
        s_builds_into_cache++;
    else
        s_builds_elsewhere++;
    if (s_slow_ms.load())
        plat_time_sleep_ms((uint64_t)s_slow_ms.load());
    if (s_fail_builds.load()) {
        // A failed creation leaves a null handle, so the caller has no stale value to destroy.
        out[0] = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // The real function comes from the loader's table. Going through the device's table would call
    // this hook again without end.
    return ml_vk_fn_loader()->CreateGraphicsPipelines(d, c, n, info, a, out);
}

class VkRecipes : public VkTest {
protected:
    // The switches, the progress list and the recipe module's state are global and outlive a test,
    // so they are put back here. A failed assertion ends just this function; TearDown still runs.
    void SetUp() override
    {
        VkTest::SetUp();
        dir = temp_dir_make("recipes");
        ASSERT_FALSE(dir.empty());
        path = dir + "/vulkan-pipelines.recipes";
        // The device's table must be registered before its entry can be replaced, and both must
        // happen before a test starts any build.
        ASSERT_EQ(ml_vk_fn_register(dev.device), 0);
        ml_vk_fn_edit(dev.device)->CreateGraphicsPipelines = slow_or_failing_build;
        s_slow_ms = 0;
        s_fail_builds = 0;
        s_hold = 0;
        VkPipelineCacheCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        ASSERT_EQ(vkCreatePipelineCache(dev.device, &info, nullptr, &cache), VK_SUCCESS);
        s_progress.clear();
        ml_vk_target_recipes_progress = nullptr;
        ml_vk_recipes_async_reset();
        unsetenv("MARLUNE_VULKAN_ASYNC_PIPELINES");
    }
    void TearDown() override
    {
        // Order matters: held builds are released first, then the builders are stopped, and after
        // that the cache they build into is destroyed.
        s_hold = 0;
        ml_vk_target_recipes_stop();
        ml_vk_target_recipes_progress = nullptr;
        // The packaged records live in vectors local to a test body and are gone by now, so the
        // range is cleared before another start could read it.
        ml_vk_recipes_packaged_set(nullptr, nullptr);
        vkDestroyPipelineCache(dev.device, cache, nullptr);
        ml_vk_fn_register(dev.device);
        temp_dir_remove(dir);
        VkTest::TearDown();
    }
    ml_vk_recipes_status status()
    {
        ml_vk_recipes_status s;
        ml_vk_recipes_status_get(&s);
        return s;
    }
    // Waits (at most 20 s) until the background builder has built n pipelines.
    bool background_built(uint32_t n)
    {
        // 4000 rounds of 5 ms make the 20 s limit. Failed builds count as built here, which lets a
        // test wait for a failure too. The last line asks once more, so a build that ends during
        // the final sleep is still seen.
        for (int i = 0; i < 4000 && status().background_built < n; i++)
            plat_time_sleep_ms(5);
        return status().background_built >= n;
    }

    std::string dir, path;
    // Null until SetUp has created it. vkDestroyPipelineCache ignores a null handle.
    VkPipelineCache cache = VK_NULL_HANDLE;
};

TEST_F(VkRecipes, RecipeFilesAreLoadedRewrittenAndPrecompiled)
{
    std::vector<ml_vk_recipe> ten;
    for (uint32_t i = 0; i < 10; i++)
        ten.push_back(recipe_n(i));
    ml_vk_recipe width0 = recipe_n(20), program137 = recipe_n(21), torn = recipe_n(22);
    width0.width = 0;
    program137.key.vertex_path = 1;
    program137.key.program_length = 137;
    // Invalid records and cut tails cause the file to be rewritten with the valid ones in their
    // old order. Duplicates alone do not: the two identical records stay in the file while the set
    // holds one. Removing the 700 stray bytes of the torn append matters because a later append
    // must begin on a record boundary.
    struct Case {
        const char *what;
        bool exists;
        std::vector<ml_vk_recipe> records;
        size_t tail;
        std::vector<ml_vk_recipe> after; // the file once start returns
        size_t count;
        bool dropped;
    } cases[] = {
        {"missing", false, {}, 0, {}, 0, false},
        {"ten valid, one width 0", true, {ten[0], ten[1], ten[2], ten[3], ten[4], width0, ten[5], ten[6], ten[7], ten[8], ten[9]},
         0, ten, 10, true},
        {"only width 0", true, {width0}, 0, {}, 0, true},
        {"program length 137", true, {program137}, 0, {}, 0, true},
        {"two identical", true, {ten[3], ten[3]}, 0, {ten[3], ten[3]}, 1, false},
        {"torn append", true, {ten[0], ten[1]}, 700, {ten[0], ten[1]}, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The file left by the case before would otherwise be read in the missing case.
        unlink(path.c_str());
        if (c.exists) {
            bytes data = bytes_of(c.records);
            const bytes extra = bytes_of({torn});
            data.insert(data.end(), extra.begin(), extra.begin() + c.tail);
            write_file(path, data);
        }
        testing::internal::CaptureStderr();
        // Four threads are asked for, but with no recipe to build the log names 0. A missing file
        // is no error: start returns 0 and creates it.
        EXPECT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 4), 0);
        EXPECT_EQ(ml_vk_target_recipes_wait(), c.count);
        const std::string log = testing::internal::GetCapturedStderr();
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << "the recipe file exists for appending";
        EXPECT_EQ(read_file(path), bytes_of(c.after));
        const ml_vk_recipes_status s = status();
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.built, c.count);
        EXPECT_EQ(s.failed, 0u);
        EXPECT_EQ(s.file_open, 1u);
        const std::string line = "[Vulkan pipelines] " + std::to_string(c.count) + " recipes from " + path +
                                 (c.dropped ? " (some of another layout dropped)" : "") + ", precompiling on " +
                                 std::to_string(c.count ? 4 : 0) + " threads\n";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        if (c.count) {
            EXPECT_NE(log.find("[Vulkan pipelines] precompiled " + std::to_string(c.count) + " of " +
                               std::to_string(c.count) + " recipes in "),
                      std::string::npos)
                << log;
        }
        // No temporary is left beside the file.
        EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
        // Stopping empties the set as well, so the next case begins with a count of 0.
        ml_vk_target_recipes_stop();
        EXPECT_EQ(status().count, 0u);
    }
}

TEST_F(VkRecipes, PrecompiledPipelinesAreBuiltIntoTheSharedCache)
{
    std::vector<ml_vk_recipe> three = {recipe_n(0), recipe_n(1), recipe_n(2)};
    write_file(path, bytes_of(three));
    // The wanted cache and the counters are set before start, since the threads may build at once.
    // Any build given another cache, or none, would land in s_builds_elsewhere.
    s_cache_wanted = cache;
    s_builds_into_cache = s_builds_elsewhere = 0;
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 2), 0);
    EXPECT_EQ(ml_vk_target_recipes_wait(), 3u);
    EXPECT_EQ(s_builds_into_cache.load(), 3);
    EXPECT_EQ(s_builds_elsewhere.load(), 0);
}

TEST_F(VkRecipes, ZeroAndFortyThreads)
{
    std::vector<ml_vk_recipe> some = {recipe_n(0), recipe_n(1), recipe_n(2)};
    write_file(path, bytes_of(some));
    ml_vk_target_recipes_progress = progress;

    testing::internal::CaptureStderr();
    // With 0 threads the recipes are still read into the set, which is why count is 3, but nothing
    // is built. The wait then makes just the closing progress call and logs nothing.
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 0), 0);
    const uint64_t t0 = plat_time_now_ns();
    EXPECT_EQ(ml_vk_target_recipes_wait(), 0u);
    EXPECT_LT(plat_time_now_ns() - t0, 1000000000ull) << "wait returns at once";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status().count, 3u);
    EXPECT_EQ(status().threads, 0u);
    ASSERT_EQ(s_progress.size(), 1u);
    EXPECT_EQ(s_progress[0], (std::pair<uint32_t, uint64_t>{0, 0}));
    EXPECT_EQ(log.find("waited"), std::string::npos) << log;
    EXPECT_EQ(log.find("precompiled"), std::string::npos) << log;

    // Dropping the first run's entry makes the checks below speak for the second run alone.
    s_progress.clear();
    testing::internal::CaptureStderr();
    // A second start without a stop begins a new run. The request for 40 threads is cut to 16.
    // With three recipes at least thirteen threads find nothing to build, and they must still
    // count as finished.
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 40), 0);
    EXPECT_EQ(ml_vk_target_recipes_wait(), 3u);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status().threads, 16u);
    EXPECT_EQ(status().finished, 16u);
    EXPECT_NE(log.find("precompiling on 16 threads"), std::string::npos) << log;
    EXPECT_NE(log.find("recipes in "), std::string::npos) << log;
    EXPECT_NE(log.find("ms on 16 threads\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vulkan pipelines] the game waited "), std::string::npos) << log;
    ASSERT_FALSE(s_progress.empty());
    EXPECT_EQ(s_progress.back(), (std::pair<uint32_t, uint64_t>{0, 0}));
}

TEST_F(VkRecipes, TheWaitReportsProgressAndFailuresAreCounted)
{
    std::vector<ml_vk_recipe> six;
    for (uint32_t i = 0; i < 6; i++)
        six.push_back(recipe_n(i));
    write_file(path, bytes_of(six));
    ml_vk_target_recipes_progress = progress;
    // Six builds of at least 60 ms on one thread keep the wait busy for about 360 ms, long enough
    // for it to report more than once.
    s_slow_ms = 60;
    s_fail_builds = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    // The wait returns the pipelines built, not the recipes tried, so six failures give 0.
    EXPECT_EQ(ml_vk_target_recipes_wait(), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status().failed, 6u);
    EXPECT_NE(log.find("[Vulkan pipelines] precompiled 0 of 6 recipes in "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms on 1 threads (some failed)\n"), std::string::npos) << log;
    // At least the first check and the last; totals are the set's size; done never goes back.
    ASSERT_GE(s_progress.size(), 2u);
    uint32_t last = 0;
    // The bound i + 1 leaves out the last entry, which is the closing (0, 0) and would break both
    // checks.
    for (size_t i = 0; i + 1 < s_progress.size(); i++) {
        EXPECT_EQ(s_progress[i].second, 6u);
        EXPECT_GE(s_progress[i].first, last);
        last = s_progress[i].first;
    }
    EXPECT_EQ(s_progress.back(), (std::pair<uint32_t, uint64_t>{0, 0}));
    // Failed recipes stay in the file: they may build on another run.
    EXPECT_EQ(read_file(path), bytes_of(six));
}

TEST_F(VkRecipes, PackagedRecipesJoinTheSetButNotTheFile)
{
    std::vector<ml_vk_recipe> packaged = {recipe_n(5), recipe_n(6), recipe_n(7)};
    packaged[2].height = 0;
    ml_vk_recipes_packaged_set(packaged.data(), packaged.data() + packaged.size());
    ml_vk_recipe bad = recipe_n(9);
    bad.variant = 7;
    // The set ends with three recipes: 5 and 8 from the file and 6 from the package. Packaged 5 is
    // a duplicate and packaged 7 has height 0, so the log speaks of one added. The file loses its
    // bad record but does not gain recipe 6.
    write_file(path, bytes_of({recipe_n(5), bad, recipe_n(8)}));
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 2), 0);
    EXPECT_EQ(ml_vk_target_recipes_wait(), 3u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Vulkan pipelines] 1 packaged recipes added (some of another layout: re-harvest them)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(read_file(path), bytes_of({recipe_n(5), recipe_n(8)}));
}

TEST_F(VkRecipes, DrawsAppendEachNewPipelineOnce)
{
    // Before any start there is nothing to note into, and a null record is answered with 0.
    EXPECT_EQ(ml_vk_recipes_note(dev.device, nullptr), 0);
    write_file(path, bytes_of({recipe_n(0)}));
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    ml_vk_target_recipes_wait();
    EXPECT_EQ(ml_vk_recipes_note(dev.device, addr(recipe_n(0))), 0) << "known from the file";
    ml_vk_recipe fresh = recipe_n(1);
    // A new recipe gives 1 and is in the file at once, as the read below shows without a stop.
    // Noting it again gives 0 because its identity is now known.
    EXPECT_EQ(ml_vk_recipes_note(dev.device, &fresh), 1);
    EXPECT_EQ(ml_vk_recipes_note(dev.device, &fresh), 0);
    ml_vk_recipe broken = recipe_n(2);
    broken.key.cull_mode = 9;
    // An invalid record is refused before it reaches the file, so a later load has nothing to
    // drop.
    EXPECT_EQ(ml_vk_recipes_note(dev.device, &broken), 0);
    EXPECT_EQ(read_file(path), bytes_of({recipe_n(0), fresh}));

    // The next run precompiles both.
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    EXPECT_EQ(ml_vk_target_recipes_wait(), 2u);
}

TEST_F(VkRecipes, MissingArgumentsAndUnwritableFiles)
{
    EXPECT_EQ(ml_vk_target_recipes_start(VK_NULL_HANDLE, cache, path.c_str(), 1), -3);
    EXPECT_EQ(ml_vk_target_recipes_start(dev.device, VK_NULL_HANDLE, path.c_str(), 1), -3);
    EXPECT_EQ(ml_vk_target_recipes_start(dev.device, cache, nullptr, 1), -3);
    EXPECT_EQ(ml_vk_target_recipes_start(dev.device, cache, "", 1), -3);
    // Stopping with no run in progress, and stopping twice, must both do no harm.
    ml_vk_target_recipes_stop();
    ml_vk_target_recipes_stop();

    // The path is a folder: nothing to append to, yet the packaged recipes precompile.
    std::vector<ml_vk_recipe> packaged = {recipe_n(1)};
    ml_vk_recipes_packaged_set(packaged.data(), packaged.data() + 1);
    testing::internal::CaptureStderr();
    // Here -3 reports the file alone. The builders are running all the same, so a caller has to
    // wait or stop even after this result.
    EXPECT_EQ(ml_vk_target_recipes_start(dev.device, cache, dir.c_str(), 2), -3);
    EXPECT_EQ(ml_vk_target_recipes_wait(), 1u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status().file_open, 0u);
    // The result 1 says that the recipe is new, not that it was written: no file is open.
    EXPECT_EQ(ml_vk_recipes_note(dev.device, addr(recipe_n(3))), 1);
}

TEST_F(VkRecipes, ATargetRecordsEachPipelineItBuildsOnce)
{
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    ml_vk_target *t = nullptr;
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 64, 48, &t), 0);
    float v[3][31] = {};
    const float corners[3][2] = {{-1, -1}, {1, -1}, {-1, 1}};
    for (int i = 0; i < 3; i++) {
        v[i][0] = corners[i][0];
        v[i][1] = corners[i][1];
        v[i][3] = 1.0f;
        v[i][27] = v[i][30] = 1.0f;
    }
    const uint16_t idx[3] = {0, 1, 2};
    const float black[4] = {0, 0, 0, 1};
    // The picture is read back at four bytes a pixel, 64 * 48 * 4 = 12288 bytes.
    std::vector<uint8_t> dst(64 * 48 * 4);
    // Both draws use the same state, so the second needs the same pipeline and must not add a
    // second record.
    for (int draw = 0; draw < 2; draw++)
        ASSERT_EQ(ml_vk_target_draw_read(t, black, &v[0][0], 3, idx, 3, dst.data(), dst.size()), 0);
    ml_vk_target_destroy(t);
    const bytes file = read_file(path);
    // The size of exactly one record shows both that the draw recorded its pipeline and that the
    // repeat did not.
    ASSERT_EQ(file.size(), sizeof(ml_vk_recipe));
    ml_vk_recipe r;
    memcpy(&r, file.data(), sizeof r);
    EXPECT_EQ(ml_vk_recipe_valid(&r), 1);
    EXPECT_EQ(r.width, 64u);
    EXPECT_EQ(r.height, 48u);
    EXPECT_EQ(r.depth_format, 130u);
    EXPECT_EQ(r.variant, 0u);
    EXPECT_EQ(r.key.depth.next, 0u);
    // The next run precompiles it.
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    EXPECT_EQ(ml_vk_target_recipes_wait(), 1u);
}

// A key the background builder takes: fixed-function fetch constants (n
// tells them apart), or a vertex program.
ml_vk_recipe specialised(uint32_t n, bool program)
{
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    key.vertex_path = 1;
    if (program) {
        // The length repeats every eight values: n = 2 and n = 10 both give 3, and so the same
        // recipe.
        key.program_length = 1 + n % 8;
    } else {
        key.fixed[0] = 1;
        key.fixed[1] = n;
    }
    ml_vk_recipe r;
    ml_vk_recipe_make(&r, 64, 48, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, &key);
    return r;
}

TEST_F(VkRecipes, SpecialisedPipelinesAreBuiltInTheBackground)
{
    const ml_vk_recipe generic = specialised(1, false), program = specialised(2, true), plain = recipe_n(4);
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &generic), ML_VK_DEFER_NONE) << "no precompilation started";
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    ml_vk_target_recipes_wait();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &plain), ML_VK_DEFER_NONE) << "not specialised";

    // A first request queues the build and tells the draw what to do meanwhile. Fixed-function
    // keys get a generic pipeline; the vertex program below gets ML_VK_DEFER_SKIP and its draw is
    // left out. Once the build is done the answer is ML_VK_DEFER_NONE and the draw goes ahead by
    // itself.
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &generic), ML_VK_DEFER_GENERIC);
    // Asking again before the build has finished would still answer generic and raise the draw
    // count that the log lines below state exactly.
    EXPECT_TRUE(background_built(1));
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &generic), ML_VK_DEFER_NONE) << "in the cache now";
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &program), ML_VK_DEFER_SKIP);
    EXPECT_TRUE(background_built(2));
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &program), ML_VK_DEFER_NONE);
    // No call to ml_vk_recipes_note was made: the background builder appends what it has built, in
    // the order of building.
    EXPECT_EQ(read_file(path), bytes_of({generic, program}));

    // A failed build is seen (the draw builds it itself) and not recorded.
    s_fail_builds = 1;
    const ml_vk_recipe failing = specialised(3, false);
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &failing), ML_VK_DEFER_GENERIC);
    EXPECT_TRUE(background_built(3));
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, &failing), ML_VK_DEFER_NONE);
    EXPECT_EQ(read_file(path), bytes_of({generic, program}));
    const std::string log = testing::internal::GetCapturedStderr();
    // The totals run across builds. After the first there is 1 generic draw, the program adds 1
    // left out, and the failing recipe makes it 2 generic draws at the third build.
    EXPECT_NE(log.find(" ms (1 so far; meanwhile 1 draws generic, 0 left out)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" ms (2 so far; meanwhile 1 draws generic, 1 left out)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" ms (failed: built in the draw next) (3 so far; meanwhile 2 draws generic, 1 left out)\n"),
              std::string::npos)
        << log;

    ml_vk_pipeline_key key = generic.key;
    // The fields are made non-zero first, so the zeros below show that ml_vk_pipeline_key_generic
    // cleared them. The two fixed values are already 1 in the copied key.
    key.specialized = 1;
    key.fragment_kind = 2;
    key.combiner[5] = 9;
    key.combiner_fetch = 1;
    key.combiner_stages = 0x13;
    ml_vk_pipeline_key_generic(&key);
    EXPECT_EQ(key.specialized, 0u);
    EXPECT_EQ(key.combiner[5], 0u);
    EXPECT_EQ(key.combiner_fetch, 0u);
    EXPECT_EQ(key.combiner_stages, 0u);
    EXPECT_EQ(key.fixed[0], 0u);
    EXPECT_EQ(key.fixed[1], 0u);
}

TEST_F(VkRecipes, AFullQueueOrTheSwitchOffBuildsInTheDraw)
{
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    ml_vk_target_recipes_wait();
    s_hold = 1; // the builder stays in its first build
    testing::internal::CaptureStderr();
    // With the builder held no entry leaves the queue, so exactly 256 requests fit, the one being
    // built included. The next new key, 99, is turned away and its draw must build the pipeline
    // itself.
    for (uint32_t i = 0; i < 256; i++)
        ASSERT_EQ(ml_vk_recipes_defer(dev.device, addr(specialised(100 + i, false))), ML_VK_DEFER_GENERIC) << i;
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, addr(specialised(99, false))), ML_VK_DEFER_NONE);
    // A queued one is still answered from the pending list.
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, addr(specialised(150, false))), ML_VK_DEFER_GENERIC);
    // Failing is switched on before the hold is released, so the held build and any that follow it
    // end quickly instead of compiling up to 256 pipelines.
    s_fail_builds = 1;
    s_hold = 0;
    ml_vk_target_recipes_stop();
    testing::internal::GetCapturedStderr();

    setenv("MARLUNE_VULKAN_ASYNC_PIPELINES", "0", 1);
    // The reset comes after the variable is changed so that the new value takes effect.
    ml_vk_recipes_async_reset();
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    ml_vk_target_recipes_wait();
    EXPECT_EQ(ml_vk_recipes_defer(dev.device, addr(specialised(1, false))), ML_VK_DEFER_NONE);
    // Restores the default for later tests. Had an assertion ended this test earlier, the next
    // SetUp would remove the variable.
    unsetenv("MARLUNE_VULKAN_ASYNC_PIPELINES");
    ml_vk_recipes_async_reset();
}

TEST_F(VkRecipes, ABuildChecksTheRecordFirst)
{
    // recipe_build is given just a record, so the device and the cache have to come from a started
    // run.
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    ml_vk_recipe r = recipe_n(1);
    r.key.depth.depth_compare = 77;
    // -3 is VK_ERROR_INITIALIZATION_FAILED. The hook is not set to fail here, so the result comes
    // from the record check and not from a build.
    EXPECT_EQ(recipe_build(&r), (VkResult)-3);
    r = recipe_n(1);
    r.width = 0;
    EXPECT_EQ(recipe_build(&r), (VkResult)-3);
    r = recipe_n(1);
    // Uses the other accepted depth format and the other variant, which the recipes from recipe_n
    // do not reach.
    r.depth_format = 129;
    r.variant = 1;
    EXPECT_EQ(recipe_build(&r), VK_SUCCESS);
}

} // namespace
