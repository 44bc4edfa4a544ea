// Pipeline precompilation: the recipe state, the precompile threads, the
// wait, the background builder and the appends to the recipe file.
#include "vulkan/vk_recipes.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/plat_thread.h"
#include "platform/plat_time.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_pipeline_cache_file.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"

// The bounds of a half-open range of packaged records. The start function reads them, and a null
// or empty range adds nothing.
const ml_vk_recipe *ml_vk_packaged_recipes = nullptr;
const ml_vk_recipe *ml_vk_packaged_recipes_end = nullptr;

namespace {

enum : uint32_t {
    MAX_THREADS = 16,
    QUEUE = 256,
};
const uint64_t THREAD_STACK = 16ull << 20;

// The recipe array and its count are fixed before the first precompile thread is created, so those
// threads read them without the lock. Later identities go into set.seen alone, which has its own
// allocation.
struct recipe_state {
    std::mutex lock; // the file, the set; the array while it is filled
    FILE *file = nullptr;
    ml_vk_recipe_set set = {};
    VkDevice device = VK_NULL_HANDLE;
    VkPipelineCache cache = VK_NULL_HANDLE;
    uint64_t start_ns = 0;
    std::atomic<size_t> next{0};
    std::atomic<int> stop{0};
    std::atomic<uint32_t> built{0}, failed{0}, finished{0};
    std::atomic<uint32_t> threads{0}; // threads that run or ran (final once start returns)
    std::atomic<int> reported{0}; // the closing line is being printed
    std::atomic<int> done{0};     // and has been: the wait may return
    // Pipelines the draws built since the start: known to the set (precompiled
    // or built in the background), or new to it (built from scratch).
    std::atomic<uint32_t> draw_known{0}, draw_new{0};
    plat_thread handles[MAX_THREADS] = {};
    uint32_t started = 0;
};
recipe_state s_recipes;

// The ring holds copies of the recipes in order of arrival. An entry leaves the ring when its
// build begins, but its identity stays in pending until the build ends, so pending_count is at
// least count.
struct async_state {
    ml_vk_worker worker; // its lock guards everything here
    ml_vk_recipe ring[QUEUE];
    uint64_t ring_ids[QUEUE] = {};
    uint32_t read = 0, count = 0;
    uint64_t pending[QUEUE] = {}; // queued or being built
    uint32_t pending_count = 0;
    uint32_t built = 0, generic = 0, skipped = 0;
};
async_state s_async;

std::atomic<int> s_async_setting{-1}; // -1 unread

double ms_since(uint64_t start_ns) { return (double)(plat_time_now_ns() - start_ns) / 1e6; }

// The last precompile thread to finish reports. The starter checks too: a
// thread may finish before the starter knows how many threads it made.
void report_if_done(void)
{
    const uint32_t threads = s_recipes.threads.load();
    // The exchange is evaluated last, so one caller alone gets past it and prints. If four threads
    // were wanted and three started, the workers' finished count of 3 does not match 4; the
    // starter's own call, after it stores 3, then reports.
    if (!threads || s_recipes.finished.load() != threads || s_recipes.reported.exchange(1))
        return;
    const uint32_t failed = s_recipes.failed.load();
    fprintf(stderr, "[Vulkan pipelines] precompiled %u of %zu recipes in %.0f ms on %u threads%s\n",
            s_recipes.built.load(), s_recipes.set.count, ms_since(s_recipes.start_ns), threads,
            failed ? " (some failed)" : "");
    s_recipes.done.store(1);
}

int recipe_worker(void *)
{
    const size_t count = s_recipes.set.count;
    while (!s_recipes.stop.load()) {
        // Each index goes to exactly one thread. The counter may run past the count, by one step
        // for each thread that finds nothing left.
        const size_t i = s_recipes.next.fetch_add(1);
        if (i >= count)
            break;
        if (recipe_build(&s_recipes.set.items[i]) == VK_SUCCESS)
            s_recipes.built.fetch_add(1);
        else
            s_recipes.failed.fetch_add(1);
    }
    // Counted after an early stop too, so finished means that the thread has left its loop, not
    // that every recipe was built.
    s_recipes.finished.fetch_add(1);
    report_if_done();
    return 0;
}

// The caller holds the worker lock. The last entry fills the hole, as the order of pending does
// not matter.
void remove_pending(uint64_t id)
{
    for (uint32_t i = 0; i < s_async.pending_count; i++)
        if (s_async.pending[i] == id) {
            s_async.pending[i] = s_async.pending[--s_async.pending_count];
            return;
        }
}

// Takes one recipe at a time, builds it with the lock released, records its identity and then
// drops it from pending.
int async_worker(void *)
{
    // If this allocation fails the thread still runs: each queued entry counts as a failed build
    // and its identity is marked seen, so its draws stop being deferred.
    ml_vk_recipe *recipe = (ml_vk_recipe *)malloc(sizeof *recipe);
    std::unique_lock<std::mutex> hold(s_async.worker.lock);
    for (;;) {
        // Stop is tested before the queue, so entries still waiting are left unbuilt;
        // ml_vk_target_recipes_stop discards them.
        if (s_async.worker.stop)
            break;
        if (!s_async.count) {
            s_async.worker.wake.wait(hold);
            continue;
        }
        const uint64_t id = s_async.ring_ids[s_async.read];
        const int have = recipe != nullptr;
        // The recipe is copied out because its ring slot can be filled again as soon as count
        // drops and the lock is released.
        if (have)
            *recipe = s_async.ring[s_async.read];
        s_async.read = (s_async.read + 1) % QUEUE;
        s_async.count--;
        hold.unlock();

        const uint64_t start = plat_time_now_ns();
        const VkResult r = have ? recipe_build(recipe) : (VkResult)ML_VK_NO_MEMORY;
        const double took = ms_since(start);
        {
            // Seen even when the build failed: the draw builds it itself next time.
            std::lock_guard<std::mutex> file_hold(s_recipes.lock);
            // recipe_seen stands first so that it runs for failed builds too. It returns 1 just
            // for a new identity, which keeps a recipe already in the set from being appended
            // again.
            if (recipe_seen(id) && r == VK_SUCCESS && s_recipes.file) {
                fwrite(recipe, sizeof *recipe, 1, s_recipes.file);
                fflush(s_recipes.file);
            }
        }

        hold.lock();
        // This comes after the identity entered the set. In the other order there would be a span
        // in which neither the set nor pending held it, and a draw would queue it again.
        remove_pending(id);
        const uint32_t n = ++s_async.built;
        // The first eight builds are printed, then the 50th, the 100th and so on.
        if (n <= 8 || n % 50 == 0)
            fprintf(stderr,
                    "[Vulkan pipelines] built in the background in %.0f ms%s (%u so far; meanwhile %u draws generic, "
                    "%u left out)\n",
                    took, r == VK_SUCCESS ? "" : " (failed: built in the draw next)", n, s_async.generic,
                    s_async.skipped);
    }
    hold.unlock();
    free(recipe);
    return 0;
}

int async_on(void)
{
    int v = s_async_setting.load();
    if (v < 0) {
        const char *s = getenv("MARLUNE_VULKAN_ASYNC_PIPELINES");
        // An unset variable means on; "0", or text without a leading number, means off.
        v = !s || atoi(s) != 0;
        s_async_setting.store(v);
    }
    return v;
}

// Reopens the recipe file for appending, first writing back only the
// records read from it when it held records of another layout (or a cut
// tail): through a temporary file and a rename, so a crash keeps the old file.
FILE *open_for_appending(const char *path, size_t from_file, size_t invalid)
{
    // The file's records were taken before the packaged ones, so they are the first from_file
    // items. Appending after a cut tail without this rewrite would shift each new record off the
    // 2,704-byte grid, which is why a failed rewrite gives no file.
    if (invalid && !ml_vk_file_replace(path, nullptr, 0, s_recipes.set.items, from_file * sizeof(ml_vk_recipe))) {
        fprintf(stderr, "[Vulkan pipelines] could not rewrite %s: new recipes are not recorded this run\n", path);
        return nullptr;
    }
    return fopen(path, "ab");
}

} // namespace

// Asks the thread to leave, joins it and makes the worker ready to be started again. It returns
// after the build in progress, if there is one, has ended.
void ml_vk_worker_stop(ml_vk_worker *w)
{
    int started;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->stop = 1;
        w->wake.notify_all();
        started = w->started;
    }
    // The join happens without the lock, because the thread needs it to wake and see stop.
    if (started)
        plat_thread_join(w->thread, nullptr);
    std::lock_guard<std::mutex> hold(w->lock);
    w->started = 0;
    w->stop = 0;
}

// The caller holds s_recipes.lock. Returns 1 for a new identity, and 0 when it was there or the
// set could not grow.
int recipe_seen(uint64_t identity) { return ml_vk_seen_insert(&s_recipes.set.seen, identity); }

// Builds a pipeline for its effect on the pipeline cache: the pipeline and the objects made for it
// are destroyed again before returning. Precompile threads and the background thread both come
// through here.
VkResult recipe_build(const ml_vk_recipe *recipe)
{
    const VkDevice device = s_recipes.device;
    if (!device || !ml_vk_recipe_valid(recipe))
        return (VkResult)ML_VK_BAD;
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    VkRenderPass pass = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult r = target_pass(device, recipe->depth_format, (int)recipe->variant, recipe->width, 0, &pass);
    if (r == VK_SUCCESS)
        r = pipeline_layout_create(device, recipe->key.fragment_kind, recipe->key.vertex_path, &set_layout, &layout);
    if (r == VK_SUCCESS)
        r = pipeline_build(device, s_recipes.cache, pass, layout, &recipe->key, recipe->width, &pipeline);
    // A handle is still null if its step was not reached, so this one cleanup serves success and
    // each failure.
    if (pipeline)
        vk->DestroyPipeline(device, pipeline, nullptr);
    if (layout)
        vk->DestroyPipelineLayout(device, layout, nullptr);
    if (set_layout)
        vk->DestroyDescriptorSetLayout(device, set_layout, nullptr);
    if (pass)
        vk->DestroyRenderPass(device, pass, nullptr);
    return r;
}

int ml_vk_target_recipes_start(VkDevice device, VkPipelineCache cache, const char *path, uint32_t threads)
{
    if (!device || !cache || !path || !*path)
        return ML_VK_BAD;
    // Ends an earlier run, leaving no threads, no file and an empty set. It must come before the
    // lock is taken, as it locks the same non-recursive mutex.
    ml_vk_target_recipes_stop();
    std::lock_guard<std::mutex> hold(s_recipes.lock);

    ml_vk_recipe_tally from_file = {};
    if (FILE *f = fopen(path, "rb")) {
        ml_vk_recipes_read(f, device, &s_recipes.set, &from_file);
        fclose(f);
    }
    // Taken before the packaged recipes are added, this is the number of leading items that came
    // from the file.
    const size_t file_records = s_recipes.set.count;
    ml_vk_recipe_tally packaged = {};
    if (ml_vk_packaged_recipes && ml_vk_packaged_recipes_end > ml_vk_packaged_recipes)
        ml_vk_recipes_take(ml_vk_packaged_recipes, (size_t)(ml_vk_packaged_recipes_end - ml_vk_packaged_recipes),
                           device, &s_recipes.set, &packaged);
    if (packaged.added || packaged.invalid)
        fprintf(stderr, "[Vulkan pipelines] %zu packaged recipes added%s\n", packaged.added,
                packaged.invalid ? " (some of another layout: re-harvest them)" : "");

    s_recipes.file = open_for_appending(path, file_records, from_file.invalid);

    s_recipes.device = device;
    s_recipes.cache = cache;
    s_recipes.start_ns = plat_time_now_ns();
    s_recipes.next.store(0);
    // The stop call above left this at 1, and new threads would leave at once if it stayed so.
    s_recipes.stop.store(0);
    s_recipes.built.store(0);
    s_recipes.failed.store(0);
    s_recipes.finished.store(0);
    s_recipes.reported.store(0);
    s_recipes.done.store(0);
    s_recipes.started = 0;
    // An empty set or a request for 0 starts no threads; a request for 30 starts 16.
    const uint32_t want = s_recipes.set.count ? (threads < MAX_THREADS ? threads : MAX_THREADS) : 0;
    // Stored before the first thread exists, so that a concurrent wait does not see 0 and return.
    // It is corrected below once the real number is known.
    s_recipes.threads.store(want);
    for (uint32_t i = 0; i < want; i++) {
        // Fewer threads are enough, since those that started share one index and cover all the
        // recipes.
        if (!plat_thread_create(&s_recipes.handles[i], "vk precompile", THREAD_STACK, 0, recipe_worker, nullptr))
            break;
        s_recipes.started++;
    }
    s_recipes.threads.store(s_recipes.started);
    report_if_done();

    fprintf(stderr, "[Vulkan pipelines] %zu recipes from %s%s, precompiling on %u threads\n", s_recipes.set.count, path,
            from_file.invalid ? " (some of another layout dropped)" : "", s_recipes.started);
    // ML_VK_BAD here means that new recipes are not being recorded; the precompile threads run all
    // the same.
    return s_recipes.file ? ML_VK_OK : ML_VK_BAD;
}

uint32_t ml_vk_target_recipes_wait(void)
{
    const uint64_t start = plat_time_now_ns();
    uint64_t last_call = 0, last_log = start;
    int called = 0;
    for (;;) {
        const uint32_t threads = s_recipes.threads.load();
        // The finished count is complete before the closing line is printed, so done is needed
        // too. With no threads the wait returns at once.
        if (s_recipes.finished.load() >= threads && (!threads || s_recipes.done.load())) {
            // The call with 0 of 0 tells the progress callback that the wait is over.
            if (ml_vk_target_recipes_progress)
                ml_vk_target_recipes_progress(0, 0);
            if (threads)
                fprintf(stderr, "[Vulkan pipelines] the game waited %.0f ms for the precompile\n", ms_since(start));
            return s_recipes.built.load();
        }
        plat_time_sleep_ms(5);
        const uint64_t now = plat_time_now_ns();
        const uint32_t done = s_recipes.built.load() + s_recipes.failed.load();
        // The first progress call comes after the first 5 ms sleep, later ones more than 250 ms
        // apart; log lines are more than 2 s apart.
        if (ml_vk_target_recipes_progress && (!called || now - last_call > 250000000ull)) {
            ml_vk_target_recipes_progress(done, s_recipes.set.count);
            called = 1;
            last_call = now;
        }
        if (now - last_log > 2000000000ull) {
            fprintf(stderr, "[Vulkan pipelines] precompiling before the game starts: %u of %zu\n", done,
                    s_recipes.set.count);
            last_log = now;
        }
    }
}

void ml_vk_target_recipes_stop(void)
{
    // The background thread goes first, since it uses the cache, the set and the file that are
    // released below.
    ml_vk_worker_stop(&s_async.worker);
    {
        std::lock_guard<std::mutex> hold(s_async.worker.lock);
        s_async.count = s_async.read = 0;
        s_async.pending_count = 0;
    }

    // Precompile threads look at this between recipes, so each finishes the one it is building.
    // They are joined before the set is freed because they read its items.
    s_recipes.stop.exchange(1);
    for (uint32_t i = 0; i < s_recipes.started; i++)
        plat_thread_join(s_recipes.handles[i], nullptr);

    std::lock_guard<std::mutex> hold(s_recipes.lock);
    const uint32_t known = s_recipes.draw_known.exchange(0), fresh = s_recipes.draw_new.exchange(0);
    if (s_recipes.file && (known || fresh))
        fprintf(stderr, "[Vulkan pipelines] the draws built %u pipelines known to the recipes and %u new ones\n", known,
                fresh);
    s_recipes.started = 0;
    // With threads at 0 a later wait returns immediately, still giving the built count of the last
    // run.
    s_recipes.threads.store(0);
    s_recipes.finished.store(0);
    if (s_recipes.file)
        fclose(s_recipes.file);
    s_recipes.file = nullptr;
    // A null cache is also what makes ml_vk_recipes_defer decline until the next start.
    s_recipes.cache = VK_NULL_HANDLE;
    ml_vk_recipe_set_free(&s_recipes.set);
}

// Records a pipeline that a draw built and returns 1 when it was new to the set. Without an open
// file the identity is still kept, so the counts go on.
int ml_vk_recipes_note(VkDevice device, const ml_vk_recipe *recipe)
{
    if (!recipe || !ml_vk_recipe_valid(recipe))
        return 0;
    const uint64_t id = ml_vk_recipe_identity(device, recipe);
    std::lock_guard<std::mutex> hold(s_recipes.lock);
    if (!recipe_seen(id)) {
        s_recipes.draw_known.fetch_add(1);
        return 0;
    }
    s_recipes.draw_new.fetch_add(1);
    if (s_recipes.file) {
        fwrite(recipe, sizeof *recipe, 1, s_recipes.file);
        fflush(s_recipes.file);
    }
    return 1;
}

// Decides whether a draw can do without its pipeline for now. NONE leaves the build to the draw,
// SKIP leaves the draw out, and GENERIC has it use the generic key while the background thread
// builds the wanted one.
int ml_vk_recipes_defer(VkDevice device, const ml_vk_recipe *recipe)
{
    if (!recipe || !async_on())
        return ML_VK_DEFER_NONE;
    const ml_vk_pipeline_key *key = &recipe->key;
    int fixed = 0;
    for (uint32_t v : key->fixed)
        fixed |= v != 0;
    if (!key->program_length && !key->specialized && !fixed)
        return ML_VK_DEFER_NONE;
    if (!ml_vk_recipe_valid(recipe))
        return ML_VK_DEFER_NONE;
    const uint64_t id = ml_vk_recipe_identity(device, recipe);
    {
        std::lock_guard<std::mutex> hold(s_recipes.lock);
        // No cache means that no run is active. A seen identity was already built or tried, so the
        // draw builds it itself, which also keeps a failed background build from being deferred
        // forever.
        if (!s_recipes.cache || ml_vk_seen_has(&s_recipes.set.seen, id))
            return ML_VK_DEFER_NONE;
    }
    std::lock_guard<std::mutex> hold(s_async.worker.lock);
    int queued = 0;
    // Pending covers the entry being built as well, so repeated draws of one pipeline queue it
    // once.
    for (uint32_t i = 0; i < s_async.pending_count && !queued; i++)
        queued = s_async.pending[i] == id;
    if (!queued) {
        // With 256 identities pending the draw builds its pipeline itself instead of waiting for
        // room.
        if (s_async.pending_count >= QUEUE || s_async.count >= QUEUE || s_async.worker.stop)
            return ML_VK_DEFER_NONE;
        if (!s_async.worker.started) {
            if (!plat_thread_create(&s_async.worker.thread, "vk pipelines", THREAD_STACK, 0, async_worker, nullptr))
                return ML_VK_DEFER_NONE;
            s_async.worker.started = 1;
        }
        // The write position wraps: read 250 with 10 queued gives 260 % 256 = 4.
        const uint32_t at = (s_async.read + s_async.count) % QUEUE;
        ml_vk_recipe_make(&s_async.ring[at], recipe->width, recipe->height, recipe->depth_format, recipe->variant, key);
        s_async.ring_ids[at] = id;
        s_async.pending[s_async.pending_count++] = id;
        s_async.count++;
        s_async.worker.wake.notify_one();
    }
    // A vertex program has no generic replacement, so its draw is left out. Both counters count
    // draws, repeats included, not distinct pipelines.
    if (key->program_length) {
        s_async.skipped++;
        return ML_VK_DEFER_SKIP;
    }
    s_async.generic++;
    return ML_VK_DEFER_GENERIC;
}

// Clears the specialization, combiner and fixed fields and leaves the rest of the key, the program
// length included, as it was.
void ml_vk_pipeline_key_generic(ml_vk_pipeline_key *key)
{
    key->specialized = 0;
    memset(key->combiner, 0, sizeof key->combiner);
    key->combiner_fetch = 0;
    key->combiner_stages = 0;
    memset(key->fixed, 0, sizeof key->fixed);
}

void ml_vk_recipes_status_get(ml_vk_recipes_status *out)
{
    memset(out, 0, sizeof *out);
    {
        std::lock_guard<std::mutex> hold(s_recipes.lock);
        out->count = s_recipes.set.count;
        out->file_open = s_recipes.file != nullptr;
    }
    // The counters are read one after another outside the lock, so they may be from slightly
    // different moments while threads run.
    out->threads = s_recipes.threads.load();
    out->built = s_recipes.built.load();
    out->failed = s_recipes.failed.load();
    out->finished = s_recipes.finished.load();
    out->draw_known = s_recipes.draw_known.load();
    out->draw_new = s_recipes.draw_new.load();
    std::lock_guard<std::mutex> hold(s_async.worker.lock);
    out->background_built = s_async.built;
    out->background_generic = s_async.generic;
    out->background_skipped = s_async.skipped;
}

// Keeps the pointers without copying the records, so the range must stay readable until a start
// has read it; a run already started is not affected.
void ml_vk_recipes_packaged_set(const ml_vk_recipe *begin, const ml_vk_recipe *end)
{
    ml_vk_packaged_recipes = begin;
    ml_vk_packaged_recipes_end = end;
}

// The next deferral reads the environment again.
void ml_vk_recipes_async_reset(void) { s_async_setting.store(-1); }
