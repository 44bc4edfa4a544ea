// The pipeline-cache file: crafted files and images against lavapipe's
// cache identity, the driver refusing seeded data, saves that the driver's
// answers or the file system spoil, and a save killed at any moment.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/file_bytes.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"
#include "support/xbe_tool.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_pipeline_cache_file.h"

namespace {

typedef std::vector<uint8_t> bytes;

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// A payload of n bytes (at least 32) that begins with the identity's Vulkan header.
bytes payload_for(const ml_vk_cache_identity &id, size_t n, uint8_t fill)
{
    bytes p(n, fill);
    put32(&p[0], 32);
    put32(&p[4], 1);
    put32(&p[8], id.vendor_id);
    put32(&p[12], id.device_id);
    memcpy(&p[16], id.uuid, 16);
    return p;
}

// The file image of a payload: magic, size, FNV-1a 64, payload.
bytes image_of(const bytes &payload)
{
    bytes f(24);
    memcpy(&f[0], "MLVKPC\x00\x01", 8);
    put64(&f[8], payload.size());
    put64(&f[16], ml_vk_fnv1a64(ML_VK_FNV_BASIS, payload.data(), payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void write_file(const std::string &path, const bytes &b) { ASSERT_TRUE(file_bytes_write(path, b)) << path; }

bytes read_file(const std::string &path) { return xbe_read_file(path); }

// Names in the folder that contain ".tmp.".
std::vector<std::string> temporaries(const std::string &folder)
{
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d))
        if (strstr(e->d_name, ".tmp."))
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

// One crafted file: how it differs from a valid one and what a load makes of it.
struct Crafted {
    const char *what;
    bytes (*make)(const ml_vk_cache_identity &id);
    uint64_t loaded; // payload bytes the cache is seeded with; 0: refused
};

const Crafted k_crafted[] = {
    {"valid, 1000-byte payload", [](const ml_vk_cache_identity &id) { return image_of(payload_for(id, 1000, 7)); }, 1000},
    {"exactly the Vulkan header", [](const ml_vk_cache_identity &id) { return image_of(payload_for(id, 32, 0)); }, 32},
    {"truncated by one byte",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 1000, 7));
         f.pop_back();
         return f;
     },
     0},
    {"one byte longer",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 1000, 7));
         f.push_back(0);
         return f;
     },
     0},
    {"header only",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 32, 0));
         f.resize(24);
         return f;
     },
     0},
    {"empty file", [](const ml_vk_cache_identity &) { return bytes(); }, 0},
    {"wrong hash",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 1000, 7));
         f[16] ^= 1;
         return f;
     },
     0},
    {"payload changed under the hash",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 1000, 7));
         f[500] ^= 0x80;
         return f;
     },
     0},
    {"size field 31 (payload of 31)",
     [](const ml_vk_cache_identity &id) {
         bytes p = payload_for(id, 32, 0);
         p.pop_back();
         return image_of(p);
     },
     0},
    {"size field 2^29 + 1",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 1000, 7));
         put64(&f[8], 536870913ull);
         return f;
     },
     0},
    {"size field 2^64 - 1",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 1000, 7));
         put64(&f[8], ~0ull);
         return f;
     },
     0},
    {"wrong magic",
     [](const ml_vk_cache_identity &id) {
         bytes f = image_of(payload_for(id, 1000, 7));
         f[7] = 2;
         return f;
     },
     0},
    {"foreign device (cache UUID)",
     [](const ml_vk_cache_identity &id) {
         bytes p = payload_for(id, 1000, 7);
         p[31] ^= 0xFF;
         return image_of(p);
     },
     0},
    {"foreign vendor",
     [](const ml_vk_cache_identity &id) {
         bytes p = payload_for(id, 1000, 7);
         put32(&p[8], id.vendor_id + 1);
         return image_of(p);
     },
     0},
    {"foreign device id",
     [](const ml_vk_cache_identity &id) {
         bytes p = payload_for(id, 1000, 7);
         put32(&p[12], id.device_id ^ 1);
         return image_of(p);
     },
     0},
    {"Vulkan header size 33",
     [](const ml_vk_cache_identity &id) {
         bytes p = payload_for(id, 1000, 7);
         put32(&p[0], 33);
         return image_of(p);
     },
     0},
    {"Vulkan header version 2",
     [](const ml_vk_cache_identity &id) {
         bytes p = payload_for(id, 1000, 7);
         put32(&p[4], 2);
         return image_of(p);
     },
     0},
};

class PipelineCacheFile : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        dir = temp_dir_make("pcache");
        ASSERT_FALSE(dir.empty());
        path = dir + "/vulkan-pipelines.cache";
        ml_vk_cache_identity_of(dev.physical_device, &id);
        ASSERT_EQ(ml_vk_fn_register(dev.device), 0);
    }
    void TearDown() override
    {
        ml_vk_fn_register(dev.device); // the loader's functions again
        temp_dir_remove(dir);
        VkTest::TearDown();
    }
    void destroy(VkPipelineCache c)
    {
        if (c)
            ml_vk_fn_of(dev.device)->DestroyPipelineCache(dev.device, c, nullptr);
    }
    // The cache's data as the driver gives it.
    bytes data_of(VkPipelineCache c)
    {
        size_t n = 0;
        EXPECT_EQ(vkGetPipelineCacheData(dev.device, c, &n, nullptr), VK_SUCCESS);
        bytes b(n);
        EXPECT_EQ(vkGetPipelineCacheData(dev.device, c, &n, b.data()), VK_SUCCESS);
        b.resize(n);
        return b;
    }

    std::string dir, path;
    ml_vk_cache_identity id = {};
};

TEST_F(PipelineCacheFile, CraftedFilesAndImagesLoadOrAreRefused)
{
    for (const Crafted &c : k_crafted) {
        SCOPED_TRACE(c.what);
        const bytes image = c.make(id);
        write_file(path, image);
        VkPipelineCache cache = (VkPipelineCache)(uintptr_t)0x1;
        uint64_t loaded = 99;
        EXPECT_EQ(ml_vk_pipeline_cache_file_load(dev.physical_device, dev.device, path.c_str(), &cache, &loaded), 0);
        EXPECT_NE(cache, VK_NULL_HANDLE);
        EXPECT_EQ(loaded, c.loaded);
        destroy(cache);

        cache = VK_NULL_HANDLE;
        loaded = 99;
        EXPECT_EQ(ml_vk_pipeline_cache_memory_load(dev.physical_device, dev.device, image.data(), image.size(), &cache,
                                                   &loaded),
                  0);
        EXPECT_NE(cache, VK_NULL_HANDLE);
        EXPECT_EQ(loaded, c.loaded);
        destroy(cache);
        // A refused file is left on disk as it was.
        EXPECT_EQ(read_file(path), image);
    }
}

TEST_F(PipelineCacheFile, MissingFilesAndBlobsGiveAnEmptyCache)
{
    const bytes image = image_of(payload_for(id, 64, 1));
    bytes longer = image;
    longer.push_back(0);
    struct {
        const char *what;
        const char *path;
        const void *blob;
        uint64_t size;
    } cases[] = {
        {"missing file / null blob", "/nonexistent/vulkan-pipelines.cache", nullptr, 0},
        {"empty path / blob of payload + 23", "", image.data(), 64 + 23},
        {"null path / blob of payload + 25", nullptr, longer.data(), longer.size()},
        {"folder / zero-length blob", "/", image.data(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VkPipelineCache cache = VK_NULL_HANDLE;
        uint64_t loaded = 99;
        EXPECT_EQ(ml_vk_pipeline_cache_file_load(dev.physical_device, dev.device, c.path, &cache, &loaded), 0);
        EXPECT_NE(cache, VK_NULL_HANDLE);
        EXPECT_EQ(loaded, 0u);
        destroy(cache);
        cache = VK_NULL_HANDLE;
        loaded = 99;
        EXPECT_EQ(ml_vk_pipeline_cache_memory_load(dev.physical_device, dev.device, c.blob, c.size, &cache, &loaded), 0);
        EXPECT_NE(cache, VK_NULL_HANDLE);
        EXPECT_EQ(loaded, 0u);
        destroy(cache);
    }
}

TEST_F(PipelineCacheFile, MissingHandlesAreRefused)
{
    VkPipelineCache cache = (VkPipelineCache)(uintptr_t)0x1;
    uint64_t loaded = 99;
    EXPECT_EQ(ml_vk_pipeline_cache_file_load(VK_NULL_HANDLE, dev.device, path.c_str(), &cache, &loaded), -3);
    EXPECT_EQ(loaded, 0u);
    EXPECT_EQ(ml_vk_pipeline_cache_file_load(dev.physical_device, VK_NULL_HANDLE, path.c_str(), &cache, nullptr), -3);
    EXPECT_EQ(ml_vk_pipeline_cache_file_load(dev.physical_device, dev.device, path.c_str(), nullptr, nullptr), -3);
    loaded = 99;
    EXPECT_EQ(ml_vk_pipeline_cache_memory_load(dev.physical_device, VK_NULL_HANDLE, nullptr, 0, &cache, &loaded), -3);
    EXPECT_EQ(loaded, 0u);
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(VK_NULL_HANDLE, cache, path.c_str()), 0);
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, VK_NULL_HANDLE, path.c_str()), 0);
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, cache, ""), 0);
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, cache, nullptr), 0);
    EXPECT_TRUE(read_file(path).empty());
}

// Whether the driver was handed initial data, and how often creation ran.
int s_creates, s_seeded_creates;
int s_refuse_all;

VkResult VKAPI_CALL refuse_seeded(VkDevice d, const VkPipelineCacheCreateInfo *info, const VkAllocationCallbacks *a,
                                  VkPipelineCache *out)
{
    s_creates++;
    if (info->initialDataSize) {
        s_seeded_creates++;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (s_refuse_all)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return ml_vk_fn_loader()->CreatePipelineCache(d, info, a, out);
}

TEST_F(PipelineCacheFile, RefusedSeedDataRetriesEmpty)
{
    const bytes image = image_of(payload_for(id, 128, 3));
    write_file(path, image);
    ml_vk_fn_edit(dev.device)->CreatePipelineCache = refuse_seeded;
    for (int memory = 0; memory < 2; memory++) {
        SCOPED_TRACE(memory ? "memory" : "file");
        s_creates = s_seeded_creates = s_refuse_all = 0;
        VkPipelineCache cache = VK_NULL_HANDLE;
        uint64_t loaded = 99;
        const int r = memory ? ml_vk_pipeline_cache_memory_load(dev.physical_device, dev.device, image.data(),
                                                                image.size(), &cache, &loaded)
                             : ml_vk_pipeline_cache_file_load(dev.physical_device, dev.device, path.c_str(), &cache,
                                                              &loaded);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(s_creates, 2);
        EXPECT_EQ(s_seeded_creates, 1);
        EXPECT_EQ(loaded, 0u);
        EXPECT_NE(cache, VK_NULL_HANDLE);
        destroy(cache);

        // Refused with no data too: the driver's error, no cache.
        s_refuse_all = 1;
        cache = (VkPipelineCache)(uintptr_t)0x1;
        const int r2 = memory ? ml_vk_pipeline_cache_memory_load(dev.physical_device, dev.device, image.data(),
                                                                 image.size(), &cache, &loaded)
                              : ml_vk_pipeline_cache_file_load(dev.physical_device, dev.device, path.c_str(), &cache,
                                                               &loaded);
        EXPECT_EQ(r2, VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(cache, VK_NULL_HANDLE);
        EXPECT_EQ(loaded, 0u);
    }
}

TEST_F(PipelineCacheFile, SaveWritesTheDriversDataAndLoadsItBack)
{
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(ml_vk_pipeline_cache_memory_load(dev.physical_device, dev.device, nullptr, 0, &cache, nullptr), 0);
    const bytes data = data_of(cache);
    ASSERT_GE(data.size(), 32u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, cache, path.c_str()), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Vulkan pipeline cache] saved_bytes=" + std::to_string(data.size()) + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(read_file(path), image_of(data));
    EXPECT_TRUE(temporaries(dir).empty());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    destroy(cache);

    uint64_t loaded = 0;
    ASSERT_EQ(ml_vk_pipeline_cache_file_load(dev.physical_device, dev.device, path.c_str(), &cache, &loaded), 0);
    EXPECT_EQ(loaded, data.size());
    destroy(cache);
}

// Fake cache data: size and contents chosen by the test.
size_t s_fake_size;
int s_incomplete_left;
int s_fetches;
ml_vk_cache_identity s_fake_id;

VkResult VKAPI_CALL fake_cache_data(VkDevice, VkPipelineCache, size_t *size, void *data)
{
    if (!data) {
        *size = s_fake_size;
        return VK_SUCCESS;
    }
    s_fetches++;
    if (s_incomplete_left > 0) {
        // The cache grew since the query: part of the data, and VK_INCOMPLETE.
        s_incomplete_left--;
        s_fake_size += 100;
        const bytes p = payload_for(s_fake_id, s_fake_size, (uint8_t)s_fake_size);
        memcpy(data, p.data(), *size);
        return VK_INCOMPLETE;
    }
    const size_t n = *size < s_fake_size ? *size : s_fake_size;
    const bytes p = payload_for(s_fake_id, s_fake_size, (uint8_t)s_fake_size);
    memcpy(data, p.data(), n);
    *size = n;
    return VK_SUCCESS;
}

TEST_F(PipelineCacheFile, SaveRefusesOutOfRangeSizesAndKeepsTheOldFile)
{
    const bytes old = image_of(payload_for(id, 48, 9));
    write_file(path, old);
    s_fake_id = id;
    ml_vk_fn_edit(dev.device)->GetPipelineCacheData = fake_cache_data;
    const VkPipelineCache cache = (VkPipelineCache)(uintptr_t)0x77;
    struct {
        size_t size;
        const char *line;
    } cases[] = {
        {20, "[Vulkan pipeline cache] save rejected: query=0 bytes=20 limit=536870912\n"},
        {31, "[Vulkan pipeline cache] save rejected: query=0 bytes=31 limit=536870912\n"},
        {536870913, "[Vulkan pipeline cache] save rejected: query=0 bytes=536870913 limit=536870912\n"},
    };
    for (const auto &c : cases) {
        s_fake_size = c.size;
        s_incomplete_left = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, cache, path.c_str()), 0) << c.size;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(read_file(path), old);
    }
    EXPECT_TRUE(temporaries(dir).empty());
}

TEST_F(PipelineCacheFile, DataThatGrowsDuringTheSaveIsFetchedWhole)
{
    s_fake_id = id;
    s_fake_size = 4000;
    s_incomplete_left = 2;
    s_fetches = 0;
    ml_vk_fn_edit(dev.device)->GetPipelineCacheData = fake_cache_data;
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, (VkPipelineCache)(uintptr_t)0x77, path.c_str()), 1);
    EXPECT_EQ(s_fetches, 3);
    // The whole grown data, never the cut-off part of an incomplete fetch.
    EXPECT_EQ(read_file(path), image_of(payload_for(id, 4200, (uint8_t)4200)));
}

TEST_F(PipelineCacheFile, AnExistingTemporaryNameIsSkipped)
{
    s_fake_id = id;
    s_fake_size = 64;
    s_incomplete_left = 0;
    ml_vk_fn_edit(dev.device)->GetPipelineCacheData = fake_cache_data;
    char taken[4096], next[4096];
    const uint32_t counter = ml_vk_file_replace_next_counter();
    ASSERT_TRUE(ml_vk_file_replace_name(path.c_str(), counter, taken, sizeof taken));
    ASSERT_TRUE(ml_vk_file_replace_name(path.c_str(), counter + 1, next, sizeof next));
    const std::string expected = path + ".tmp." + [] {
        char s[8];
        snprintf(s, sizeof s, "%03X", (unsigned)getpid() & 0xFFF);
        return std::string(s);
    }();
    EXPECT_EQ(std::string(taken).substr(0, expected.size()), expected);
    EXPECT_EQ(strlen(taken), path.size() + 5 + 6);
    write_file(taken, bytes{1, 2, 3});
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, (VkPipelineCache)(uintptr_t)0x77, path.c_str()), 1);
    EXPECT_EQ(ml_vk_file_replace_next_counter(), counter + 2);
    EXPECT_EQ(read_file(taken), (bytes{1, 2, 3}));
    EXPECT_EQ(access(next, F_OK), -1);
    EXPECT_EQ(read_file(path), image_of(payload_for(id, 64, 64)));
    unlink(taken);
}

TEST_F(PipelineCacheFile, AFailedWriteOrRenameKeepsTheOldFile)
{
    s_fake_id = id;
    s_incomplete_left = 0;
    ml_vk_fn_edit(dev.device)->GetPipelineCacheData = fake_cache_data;
    const VkPipelineCache cache = (VkPipelineCache)(uintptr_t)0x77;

    // The target is a folder with a file in it: the rename fails; nothing is deleted.
    const std::string folder = dir + "/taken";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(folder + "/inside", bytes{5});
    s_fake_size = 64;
    EXPECT_EQ(ml_vk_pipeline_cache_file_save(dev.device, cache, folder.c_str()), 0);
    EXPECT_EQ(read_file(folder + "/inside"), bytes{5});
    EXPECT_TRUE(temporaries(dir).empty());

    // The file system refuses the write half-way (a file size limit, in a child).
    const bytes old = image_of(payload_for(id, 48, 9));
    write_file(path, old);
    s_fake_size = 1 << 20;
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(ml_vk_pipeline_cache_file_save(dev.device, cache, path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
    EXPECT_EQ(read_file(path), old);
    EXPECT_TRUE(temporaries(dir).empty());
}

// A device handle no driver knows: only its table's fake data is used.
const VkDevice k_fake_device = (VkDevice)(uintptr_t)0x5AFE0001;

TEST(PipelineCacheFileKill, AKilledSaveLeavesTheOldFileOrTheNewOneWhole)
{
    const std::string dir = temp_dir_make("pcache-kill");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/vulkan-pipelines.cache";
    memset(&s_fake_id, 0, sizeof s_fake_id);
    s_fake_id.vendor_id = 0x1234;
    s_fake_id.device_id = 0x5678;
    ASSERT_EQ(ml_vk_fn_register(k_fake_device), 0);
    ml_vk_fn_edit(k_fake_device)->GetPipelineCacheData = fake_cache_data;
    s_incomplete_left = 0;

    // Old file: 16 MiB of one pattern; the saves write 16 MiB of another.
    const size_t size = 16u << 20;
    const bytes old = image_of(payload_for(s_fake_id, size, (uint8_t)size));
    write_file(dir + "/old", old);
    s_fake_size = size + 1;
    const bytes fresh = image_of(payload_for(s_fake_id, size + 1, (uint8_t)(size + 1)));

    int interrupted = 0, rounds = 0;
    for (; rounds < 40 && interrupted < 3; rounds++) {
        ASSERT_EQ(rename((dir + "/old").c_str(), path.c_str()), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);
            for (;;)
                ml_vk_pipeline_cache_file_save(k_fake_device, (VkPipelineCache)(uintptr_t)0x77, path.c_str());
        }
        // Odd rounds: kill as soon as a temporary file exists (mid-write);
        // even rounds: at a time that moves through the save.
        if (rounds % 2) {
            const uint64_t give_up = 2000;
            for (uint64_t spins = 0; temporaries(dir).empty() && spins < give_up * 10; spins++)
                usleep(100);
        } else {
            usleep(1000 + 3000 * (useconds_t)rounds);
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::vector<std::string> left = temporaries(dir);
        if (!left.empty())
            interrupted++;
        for (const std::string &t : left)
            unlink((dir + "/" + t).c_str());
        const bytes now = read_file(path);
        uint64_t n = 0;
        EXPECT_EQ(ml_vk_pipeline_cache_image_check(now.data(), now.size(), &s_fake_id, &n), 1) << "round " << rounds;
        EXPECT_TRUE(now == old || now == fresh) << "round " << rounds;
        write_file(dir + "/old", old);
    }
    EXPECT_GE(interrupted, 1) << "no kill landed inside a save in " << rounds << " rounds";
    ml_vk_fn_forget(k_fake_device);
    temp_dir_remove(dir);
}

TEST(PipelineCacheFileCheck, TheImageCheckAgreesWithTheFileReader)
{
    ml_vk_cache_identity id = {};
    id.vendor_id = 0x10005;
    id.device_id = 7;
    for (int i = 0; i < 16; i++)
        id.uuid[i] = (uint8_t)(i * 17);
    const std::string dir = temp_dir_make("pcache-check");
    const std::string path = dir + "/c";
    for (const Crafted &c : k_crafted) {
        SCOPED_TRACE(c.what);
        const bytes image = c.make(id);
        uint64_t n = 99;
        EXPECT_EQ(ml_vk_pipeline_cache_image_check(image.data(), image.size(), &id, &n), c.loaded ? 1 : 0);
        EXPECT_EQ(n, c.loaded);
        write_file(path, image);
        uint64_t size = 99;
        void *payload = ml_vk_pipeline_cache_read(&id, path.c_str(), &size);
        EXPECT_EQ(size, c.loaded);
        EXPECT_EQ(payload != nullptr, c.loaded != 0);
        if (payload) {
            EXPECT_EQ(memcmp(payload, image.data() + 24, size), 0);
        }
        free(payload);
    }
    temp_dir_remove(dir);
}

} // namespace
