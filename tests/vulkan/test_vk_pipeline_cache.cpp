// The renderer's shared pipeline cache on lavapipe: the path the settings
// name, set-up with and without a file (merge, memory only, failures), the
// precompilation started and waited for (or not), the saver that saves only
// a grown cache, the last save at detach, and the export copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "guest/marlune_profile.h"
#include "platform/plat_time.h"
#include "support/file_bytes.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"
#include "support/xbe_tool.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_pipeline_cache.h"
#include "vulkan/vk_pipeline_cache_file.h"
#include "vulkan/vk_recipes.h"

namespace {

typedef std::vector<uint8_t> bytes;

// The names lack the MARLUNE_ prefix, which setting() adds. The fixture clears this list before
// and after each test, so a setting that a test changes through setting() belongs here too, or it
// leaks into the next one.
const char *const k_settings[] = {"VULKAN_PIPELINE_CACHE", "SAVE_DIR", "VULKAN_PRECOMPILE_WAIT",
                                  "VULKAN_PIPELINE_EXPORT"};

// Sets or (null) removes a setting in both of its spellings' first form.
void setting(const char *name, const char *value)
{
    const std::string full = std::string("MARLUNE_") + name;
    // The removal has to come before setenv, or it would take away the value just set. An empty
    // string still counts as a value here; only null leaves the variable unset.
    ml_unsetenv(name);
    if (value)
        setenv(full.c_str(), value, 1);
    else
        unsetenv(full.c_str());
}

TEST(VkPipelineCachePath, TheSettingsNameTheFile)
{
    // A cache path given outright wins over the save folder. Given but empty, it turns the file
    // off even when a save folder is set, so the empty string must not be treated like a missing
    // setting. An empty save folder, in contrast, acts like none at all.
    struct {
        const char *cache, *save, *path;
    } cases[] = {
        {"/x/mine.cache", "/save", "/x/mine.cache"},
        {"", "/save", nullptr},
        {nullptr, "/save", "/save/vulkan-pipelines.cache"},
        {nullptr, "", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        setting("VULKAN_PIPELINE_CACHE", c.cache);
        setting("SAVE_DIR", c.save);
        char *p = ml_vk_pipeline_cache_path();
        if (c.path) {
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p, c.path);
        } else {
            EXPECT_EQ(p, nullptr) << p;
        }
        // The caller owns the returned string; free also takes the null of the cases without a
        // path.
        free(p);
    }
    setting("VULKAN_PIPELINE_CACHE", nullptr);
    setting("SAVE_DIR", nullptr);
}

// The knobs of the three hooks below. They are atomic because builds and saves can run on other
// threads while the test changes the values.
std::atomic<int> s_build_ms{0};
std::atomic<size_t> s_extra_bytes{0};
std::atomic<int> s_refuse_merge{0};

// Makes each build take a known time, so that a test can tell whether anyone waited for it. The
// real call goes through the loader's table and not the device's, since the device's entry is this
// very function and would call itself without end.
VkResult VKAPI_CALL slow_build(VkDevice d, VkPipelineCache c, uint32_t n, const VkGraphicsPipelineCreateInfo *info,
                               const VkAllocationCallbacks *a, VkPipeline *out)
{
    plat_time_sleep_ms((uint64_t)s_build_ms.load());
    return ml_vk_fn_loader()->CreateGraphicsPipelines(d, c, n, info, a, out);
}

// The driver's data, followed by s_extra_bytes bytes as if pipelines had been added.
VkResult VKAPI_CALL grown_data(VkDevice d, VkPipelineCache c, size_t *size, void *data)
{
    // Follows Vulkan's two-call pattern: without a buffer it reports the size, with one it fills
    // it. The driver's true size is asked for on each call, since the cache may have changed
    // between the two.
    size_t real = 0;
    VkResult r = ml_vk_fn_loader()->GetPipelineCacheData(d, c, &real, nullptr);
    if (r != VK_SUCCESS)
        return r;
    const size_t total = real + s_extra_bytes.load();
    if (!data) {
        *size = total;
        return VK_SUCCESS;
    }
    // Refuses a short buffer before anything is written to it, with the result Vulkan uses for
    // that case.
    if (*size < total)
        return VK_INCOMPLETE;
    // The driver is told that the buffer has only its own size, so it leaves the tail alone; the
    // tail is then filled with a fixed byte. With 4096 extra bytes the data is exactly 4096
    // longer, which the saver test relies on.
    r = ml_vk_fn_loader()->GetPipelineCacheData(d, c, &real, data);
    memset((uint8_t *)data + real, 0xAB, total - real);
    *size = total;
    return r;
}

// Fails on demand with an error that the set-up must pass on unchanged; otherwise the caches are
// merged for real.
VkResult VKAPI_CALL refuse_merge(VkDevice d, VkPipelineCache dst, uint32_t n, const VkPipelineCache *src)
{
    if (s_refuse_merge.load())
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return ml_vk_fn_loader()->MergePipelineCaches(d, dst, n, src);
}

ml_vk_recipe plain_recipe(uint32_t i)
{
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    // Keeps the mask between 1 and 15, which fits the four bits the key check allows. Indices 1
    // and 2 give masks 2 and 3, so their recipes differ; the masks repeat after 15 indices.
    key.blend.write_mask = 1 + i % 15;
    ml_vk_recipe r;
    ml_vk_recipe_make(&r, 64, 48, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, &key);
    return r;
}

// Runs the shared cache on a real device whose function table has three entries replaced by the
// hooks above. With the knobs at zero the hooks behave like the driver, so each test turns on only
// what it needs.
class VkSharedCache : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        dir = temp_dir_make("vkcache");
        ASSERT_FALSE(dir.empty());
        // Settings from the environment the tests were started in would otherwise change the paths
        // and the waiting.
        for (const char *name : k_settings)
            setting(name, nullptr);
        setenv("MARLUNE_VULKAN_PRECOMPILE_THREADS", "2", 1);
        // The device must be registered before its table can be edited, and the hooks must be in
        // place before any attach, so that the set-up's own merge and builds go through them.
        ASSERT_EQ(ml_vk_fn_register(dev.device), 0);
        ml_vk_fn *t = ml_vk_fn_edit(dev.device);
        t->CreateGraphicsPipelines = slow_build;
        t->GetPipelineCacheData = grown_data;
        t->MergePipelineCaches = refuse_merge;
        s_build_ms = 0;
        s_extra_bytes = 0;
        s_refuse_merge = 0;
    }
    void TearDown() override
    {
        // Comes first because the detach may still save into dir and uses the device, and both are
        // gone further down. Several tests have detached already, so a second detach must do no
        // harm.
        ml_vk_pipeline_cache_detach();
        for (const char *name : k_settings)
            setting(name, nullptr);
        unsetenv("MARLUNE_VULKAN_PRECOMPILE_THREADS");
        ml_vk_fn_register(dev.device);
        temp_dir_remove(dir);
        VkTest::TearDown();
    }
    std::string attach_log(int expect = 0)
    {
        testing::internal::CaptureStderr();
        // An EXPECT, because gtest allows ASSERT only in functions returning void. Only what is
        // printed during the call is returned, so output from background threads after it needs a
        // capture of its own.
        EXPECT_EQ(ml_vk_pipeline_cache_attach(dev.physical_device, dev.device, &files), expect);
        return testing::internal::GetCapturedStderr();
    }
    std::string detach_log()
    {
        testing::internal::CaptureStderr();
        ml_vk_pipeline_cache_detach();
        return testing::internal::GetCapturedStderr();
    }
    ml_vk_recipes_status status()
    {
        // Each call takes a fresh snapshot, so two calls in a row may differ while recipes are
        // still being built.
        ml_vk_recipes_status s;
        ml_vk_recipes_status_get(&s);
        return s;
    }

    std::string dir;
    ml_vk_cache_files files = {};
};

TEST_F(VkSharedCache, WithoutASaveFolderTheCacheLivesInMemoryOnly)
{
    const std::string log = attach_log();
    EXPECT_NE(log.find("[Vulkan pipeline cache] packaged_bytes=0 loaded_bytes=0 path=(memory only)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(files.cache, VK_NULL_HANDLE);
    EXPECT_EQ(files.cache_path, nullptr);
    EXPECT_EQ(files.recipe_path, nullptr);
    EXPECT_EQ(log.find("[Vulkan pipelines]"), std::string::npos) << "nothing precompiled: " << log;
    // Makes the cache look grown, so the saver has a reason to save. That it stays silent is then
    // due to the missing path and not to an unchanged size.
    s_extra_bytes = 1000;
    testing::internal::CaptureStderr();
    // Frame 600 is one at which the saver looks at the cache; the sleep gives a save on another
    // thread time to show itself.
    ml_vk_pipeline_cache_frame(600);
    plat_time_sleep_ms(100);
    EXPECT_EQ(save_pipeline_cache(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(detach_log(), "");
}

TEST_F(VkSharedCache, TheFileIsMergedInAndSavedAtDetach)
{
    setting("SAVE_DIR", dir.c_str());
    const std::string path = dir + "/vulkan-pipelines.cache";
    std::string log = attach_log();
    EXPECT_NE(log.find("[Vulkan pipeline cache] packaged_bytes=0 loaded_bytes=0 path=" + path + "\n"),
              std::string::npos)
        << log;
    // The recipe file sits beside the cache file, with the same name and another ending, and the
    // attach creates it if it is missing.
    ASSERT_NE(files.recipe_path, nullptr);
    EXPECT_EQ(std::string(files.recipe_path), dir + "/vulkan-pipelines.recipes");
    struct stat st;
    EXPECT_EQ(stat(files.recipe_path, &st), 0) << "the recipe file is open for appending";
    log = detach_log();
    EXPECT_NE(log.find("[Vulkan pipeline cache] save=ok\n"), std::string::npos) << log;

    // The next run loads what was saved and merges it into its cache.
    const bytes saved = xbe_read_file(path);
    // The file starts with 24 bytes of its own before the driver's data, so a file that holds any
    // cache data must be longer than that. The loaded_bytes in the log leave those 24 out.
    ASSERT_GT(saved.size(), 24u);
    log = attach_log();
    EXPECT_NE(log.find("loaded_bytes=" + std::to_string(saved.size() - 24) + " path=" + path + "\n"), std::string::npos)
        << log;

    // A refused merge fails the set-up, and nothing is kept.
    ml_vk_pipeline_cache_detach();
    // The refusal can only strike because the detach above left a file to load: the first attach
    // had none, so it had nothing to merge in.
    s_refuse_merge = 1;
    attach_log(VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(files.cache, VK_NULL_HANDLE);
    // After a failed set-up there is no cache to save, so this must return 0 and not touch a null
    // handle.
    EXPECT_EQ(save_pipeline_cache(), 0);
}

TEST_F(VkSharedCache, TheSaverSavesOnlyAGrownCache)
{
    setting("SAVE_DIR", dir.c_str());
    const std::string path = dir + "/vulkan-pipelines.cache";
    attach_log();
    detach_log(); // a file to load: the loaded size becomes the last saved size
    const bytes first = xbe_read_file(path);
    attach_log();

    testing::internal::CaptureStderr();
    ml_vk_pipeline_cache_frame(600); // no pipeline added: no save
    // Frame 599 is not a multiple of 600, so it is no time to save in any case; frame 600 is one,
    // and there the unchanged size must hold the saver back.
    ml_vk_pipeline_cache_frame(599);
    plat_time_sleep_ms(200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(xbe_read_file(path), first);

    s_extra_bytes = 4096;
    testing::internal::CaptureStderr();
    ml_vk_pipeline_cache_frame(1200);
    bool grew = false;
    // Polls because the save runs in the background, with up to 2000 sleeps of 5 ms, or about 10
    // seconds. Asking for the exact new size keeps a half-written file from passing.
    for (int i = 0; i < 2000 && !grew; i++) {
        plat_time_sleep_ms(5);
        grew = xbe_read_file(path).size() == first.size() + 4096;
    }
    // The file can reach its full size before the log line is printed, so the capture stays open a
    // little longer.
    plat_time_sleep_ms(50);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(grew);
    EXPECT_NE(log.find("[Vulkan pipeline cache] save=ok\n"), std::string::npos) << log;
    // Not grown since: the saver stays quiet; the detach saves all the same.
    testing::internal::CaptureStderr();
    // The save at frame 1200 made the grown size the last saved one. The extra bytes are still
    // 4096, so frame 1800 finds nothing new.
    ml_vk_pipeline_cache_frame(1800);
    plat_time_sleep_ms(200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    log = detach_log();
    EXPECT_NE(log.find("[Vulkan pipeline cache] save=ok\n"), std::string::npos) << log;
}

TEST_F(VkSharedCache, ThePrecompileIsWaitedForUnlessToldNot)
{
    setting("SAVE_DIR", dir.c_str());
    // The recipe file is a plain array of ml_vk_recipe with no header, so two records make a valid
    // file. They differ in their write mask and so count as two pipelines.
    ASSERT_TRUE(file_bytes_write(dir + "/vulkan-pipelines.recipes", [] {
        bytes b(2 * sizeof(ml_vk_recipe));
        const ml_vk_recipe r[2] = {plain_recipe(1), plain_recipe(2)};
        memcpy(b.data(), r, b.size());
        return b;
    }()));
    // With two threads and two recipes the builds can run side by side, so the waiting attach
    // needs about 300 ms, not 600.
    s_build_ms = 300;
    std::string log = attach_log();
    EXPECT_EQ(status().threads, 2u);
    EXPECT_EQ(status().finished, 2u);
    EXPECT_EQ(status().built, 2u);
    EXPECT_NE(log.find("[Vulkan pipelines] the game waited "), std::string::npos) << log;
    // Ends the first set-up, so that the next attach loads the files again and starts its
    // precompilation afresh.
    detach_log();

    setting("VULKAN_PRECOMPILE_WAIT", "0");
    const uint64_t t0 = plat_time_now_ns();
    log = attach_log();
    // The limit of 250 ms is shorter than a single 300 ms build, so an attach that waited for even
    // one recipe would go over it.
    EXPECT_LT(plat_time_now_ns() - t0, 250000000ull) << "the set-up did not wait";
    EXPECT_LT(status().finished, 2u);
    // Lets both builds end before the tear-down, and shows that not waiting at the start does not
    // drop any recipe.
    EXPECT_EQ(ml_vk_target_recipes_wait(), 2u);
}

TEST_F(VkSharedCache, FilesAreExportedAtStartAndAfterEachSave)
{
    const std::string out = dir + "/export";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // With the cache path given outright, the recipe file takes its name from it: my.cache leads
    // to my.recipes, and the exports keep both names.
    setting("VULKAN_PIPELINE_CACHE", (dir + "/my.cache").c_str());
    setting("VULKAN_PIPELINE_EXPORT", out.c_str());
    std::string log = attach_log();
    // No cache file yet; the recipe file (empty) is copied.
    EXPECT_NE(log.find("[Vulkan pipelines] exported " + out + "/my.recipes (0 bytes)\n"), std::string::npos) << log;
    EXPECT_EQ(access((out + "/my.cache").c_str(), F_OK), -1);
    log = detach_log();
    // The detach saves first and exports afterwards, so the copy must match the file just written;
    // in the other order there would have been nothing to copy.
    EXPECT_EQ(xbe_read_file(out + "/my.cache"), xbe_read_file(dir + "/my.cache"));
    EXPECT_NE(log.find("[Vulkan pipelines] exported " + out + "/my.cache ("), std::string::npos) << log;

    // copy_file on its own: a missing source does nothing; a copy replaces the old one.
    EXPECT_EQ(copy_file((dir + "/missing").c_str(), out.c_str()), 0);
    EXPECT_EQ(access((out + "/missing").c_str(), F_OK), -1);
    ASSERT_TRUE(file_bytes_write(dir + "/x.bin", bytes{1, 2, 3}));
    // The old copy is far longer than the 3 new bytes, so a copy that wrote over it without
    // shortening it would leave old bytes at the end.
    ASSERT_TRUE(file_bytes_write(out + "/x.bin", bytes(100000, 7)));
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_file((dir + "/x.bin").c_str(), out.c_str()), 1);
    // Compares the whole output, so one copy must print one line and nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Vulkan pipelines] exported " + out + "/x.bin (3 bytes)\n");
    EXPECT_EQ(xbe_read_file(out + "/x.bin"), (bytes{1, 2, 3}));
}

TEST_F(VkSharedCache, PackagedLoadMakesAnEmptyCache)
{
    // Both outputs start with values no good call would leave, so the checks can see what was
    // written. The count must become 0 even when the call is refused for its null physical device.
    VkPipelineCache cache = (VkPipelineCache)(uintptr_t)1;
    uint64_t n = 99;
    EXPECT_EQ(ml_vk_pipeline_cache_packaged_load(VK_NULL_HANDLE, dev.device, &cache, &n), -3);
    EXPECT_EQ(n, 0u);
    // A null place for the cache is refused with the same -3 as a null physical device.
    EXPECT_EQ(ml_vk_pipeline_cache_packaged_load(dev.physical_device, dev.device, nullptr, &n), -3);
    n = 99;
    // With no packaged data the call still succeeds and hands out a cache, which the caller must
    // destroy.
    ASSERT_EQ(ml_vk_pipeline_cache_packaged_load(dev.physical_device, dev.device, &cache, &n), 0);
    EXPECT_EQ(n, 0u);
    vkDestroyPipelineCache(dev.device, cache, nullptr);
}

} // namespace

namespace {

// ---- The stand-in across runs ------------------------------------------------------------------

// One short run of the stand-in's target range through the Vulkan back end
// with its save folder under dir; every pipeline is built in its draw, so
// that the recipe file holds each one when the run ends.
struct standin_run {
    int status = -1;
    std::string log;
    // The largest unsigned value means that the line was not found. Zero could not say so, because
    // zero new pipelines is just what the later runs are meant to report.
    unsigned known = ~0u, fresh = ~0u; // the draws' builds, from the stop's line
};

standin_run run_range(const std::string &program, const std::string &dir)
{
    std::vector<std::string> env = vk_program_env();
    // The entries with a leading minus name variables the program must not inherit. Settings are
    // cleared in both their MARLUNE_ and STANDIN_ spellings, because either could move the files
    // out of dir or change the waiting.
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + dir + "/appdata", "STANDIN_SCENARIO=range", "STANDIN_FRAMES=4",
        "-MARLUNE_SCENARIO", "-MARLUNE_FRAMES", "RECOMP_HEADLESS=1", "MARLUNE_VULKAN_BACKEND=1",
        "MARLUNE_VULKAN_ASYNC_PIPELINES=0", "-MARLUNE_VULKAN_PIPELINE_CACHE", "-STANDIN_VULKAN_PIPELINE_CACHE",
        "-MARLUNE_SAVE_DIR", "-STANDIN_SAVE_DIR", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR",
        "-MARLUNE_VULKAN_PRECOMPILE_THREADS", "-MARLUNE_VULKAN_PRECOMPILE_WAIT", "-STANDIN_VULKAN_PRECOMPILE_WAIT"};
    env.insert(env.end(), more.begin(), more.end());
    standin_run r;
    std::string out, err;
    r.status = program_run_all({program, STANDIN_GAME_DIR}, env, &out, &err, 120000);
    r.log = out + err;
    // If the stop's line is missing, both counts keep their marker value and the tests fail on it,
    // rather than reading it as no builds.
    const size_t at = r.log.find("[Vulkan pipelines] the draws built ");
    if (at != std::string::npos)
        sscanf(r.log.c_str() + at, "[Vulkan pipelines] the draws built %u pipelines known to the recipes and %u new",
               &r.known, &r.fresh);
    return r;
}

// A run records every pipeline it builds; the next run with the same files
// precompiles them all and its draws build none that the recipes do not know
// (lavapipe's cache data is only a header, so builds are counted, not bytes).
TEST(VkPipelineCacheStandin, ASecondRunBuildsNoPipelineFromScratch)
{
    const std::string dir = temp_dir_make("standin_recipes");
    ASSERT_FALSE(dir.empty());
    const std::string recipes = dir + "/appdata/STANDIN/save/vulkan-pipelines.recipes";
    // The program without packaged recipes, as the harvest runs it.
    const std::string program = MARLUNE_BINARY_DIR "/standin/marlune-standin-harvest";

    const standin_run first = run_range(program, dir);
    ASSERT_EQ(first.status, 0) << first.log;
    EXPECT_NE(first.log.find("[Vulkan pipelines] 0 recipes from "), std::string::npos) << first.log;
    ASSERT_GT(first.fresh, 0u) << first.log;
    // Needed besides the check above, since the marker for a missing line is itself greater than
    // zero.
    ASSERT_NE(first.fresh, ~0u) << first.log;
    const std::string file = read_text(recipes);
    ASSERT_FALSE(file.empty());
    // A remainder would mean a record cut short or a different layout, and the count taken from
    // the size would then be wrong.
    ASSERT_EQ(file.size() % sizeof(ml_vk_recipe), 0u);
    const size_t records = file.size() / sizeof(ml_vk_recipe);
    EXPECT_EQ(records, first.fresh) << "each pipeline once";

    const standin_run second = run_range(program, dir);
    ASSERT_EQ(second.status, 0) << second.log;
    // The number comes from the file the first run wrote, so the log must show that all of them
    // were built, and not just some.
    const std::string precompiled =
        "[Vulkan pipelines] precompiled " + std::to_string(records) + " of " + std::to_string(records) + " recipes";
    EXPECT_NE(second.log.find(precompiled), std::string::npos) << second.log;
    EXPECT_EQ(second.fresh, 0u) << second.log;
    // The draws still ask for their pipelines after the precompilation, but each is now counted as
    // known. At least as many as were new in the first run must turn up here.
    EXPECT_GE(second.known, first.fresh) << second.log;
    // Compares the contents and not just the size, so a record that was rewritten would be noticed
    // as well as one that was added.
    EXPECT_EQ(read_text(recipes), file) << "no new recipe";
    for (const standin_run *r : {&first, &second}) {
        EXPECT_NE(r->log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << r->log;
        EXPECT_EQ(r->log.find("[Vulkan validation]"), std::string::npos) << r->log;
    }
    temp_dir_remove(dir);
}

// The program carries the recipes harvested at build time: a first run with
// no files precompiles them, and its draws build nothing new; the recipe file
// is created empty for appending.
TEST(VkPipelineCacheStandin, PackagedRecipesCoverAFirstRun)
{
    const std::string dir = temp_dir_make("standin_packaged");
    ASSERT_FALSE(dir.empty());
    const standin_run run = run_range(MARLUNE_BINARY_DIR "/marlune-standin", dir);
    ASSERT_EQ(run.status, 0) << run.log;
    unsigned packaged = 0;
    const size_t at = run.log.find("[Vulkan pipelines] ");
    ASSERT_NE(at, std::string::npos) << run.log;
    // Many lines share the same prefix, so the search goes by the end of the wanted line and then
    // back to the nearest prefix before it. A search for the prefix alone would stop at the first
    // such line, which may be another one.
    const size_t line = run.log.find(" packaged recipes added\n");
    ASSERT_NE(line, std::string::npos) << run.log;
    const size_t start = run.log.rfind("[Vulkan pipelines] ", line);
    ASSERT_EQ(sscanf(run.log.c_str() + start, "[Vulkan pipelines] %u packaged", &packaged), 1);
    EXPECT_GT(packaged, 0u);
    EXPECT_NE(run.log.find("precompiled " + std::to_string(packaged) + " of " + std::to_string(packaged)),
              std::string::npos)
        << run.log;
    // This also fails if the stop's line is missing, which the check below could not notice, as
    // the marker value is greater than zero.
    EXPECT_EQ(run.fresh, 0u) << run.log;
    EXPECT_GT(run.known, 0u) << run.log;
    struct stat st;
    ASSERT_EQ(stat((dir + "/appdata/STANDIN/save/vulkan-pipelines.recipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the packaged recipes are not copied into the file";
    EXPECT_NE(run.log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << run.log;
    temp_dir_remove(dir);
}

} // namespace
