// The pipeline-cache file: reading and checking it, creating caches from it,
// and saving a cache through a temporary file and a rename.
#include "vulkan/vk_pipeline_cache_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_records.h"

// Wraps the driver's cache data in a file header of magic, payload size and FNV-1a hash, the
// numbers little-endian. A load checks that header, the hash and the device fields at the start of
// the payload before the driver gets the data; when a check fails, the result is an empty cache
// and not an error. A save fetches the data, builds the header and hands both to
// ml_vk_file_replace, which also serves other whole-file writes. The only state kept between calls
// is the counter behind the temporary names.
const uint8_t ml_vk_pipeline_cache_magic[8] = {'M', 'L', 'V', 'K', 'P', 'C', 0x00, 0x01};

namespace {

// Atomic because saves and exports can run on different threads; each attempt takes its own
// number.
std::atomic<uint32_t> s_replace_counter{0};

// Assembled byte by byte, so neither alignment nor the host's byte order matters: 20 00 00 00
// (hex) gives 32.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

void put64(uint8_t *p, uint64_t v)
{
    // Lowest byte first, the order le64 reads: 0x1234 is stored as 34 12 and six zero bytes.
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// The header's magic and payload size; the size when they are good, else 0.
uint64_t header_payload_size(const uint8_t *head)
{
    if (memcmp(head, ml_vk_pipeline_cache_magic, 8) != 0)
        return 0;
    const uint64_t size = le64(head + 8);
    // The limits are applied before a reader allocates, so a damaged size field cannot ask for a
    // huge buffer.
    return size >= ML_VK_CACHE_MIN_PAYLOAD && size <= ML_VK_CACHE_MAX_PAYLOAD ? size : 0;
}

// Reads exactly size bytes; 0 on a short read or an error.
int read_all(int fd, uint8_t *p, uint64_t size)
{
    while (size > 0) {
        // One call may deliver less than asked, so the loop advances by what came; requests are
        // capped at 1 GiB.
        const ssize_t n = read(fd, p, size > (1u << 30) ? (1u << 30) : (size_t)size);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the file ended early, which is a failure here because size bytes are still owed.
        if (n <= 0)
            return 0;
        p += n;
        size -= (uint64_t)n;
    }
    return 1;
}

int write_all(int fd, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    while (size > 0) {
        // A short write is continued from where it stopped; only an error or a write of 0 bytes
        // gives up.
        const ssize_t n = write(fd, p, size > (1u << 30) ? (1u << 30) : size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        p += n;
        size -= (size_t)n;
    }
    return 1;
}

VkResult create_cache(VkDevice device, const void *data, uint64_t size, VkPipelineCache *out)
{
    VkPipelineCacheCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data ? (size_t)size : 0;
    info.pInitialData = data ? data : nullptr;
    const VkResult r = ml_vk_fn_of(device)->CreatePipelineCache(device, &info, nullptr, out);
    // Callers test the handle to decide whether to destroy it, so a failure must leave it null.
    if (r != VK_SUCCESS)
        *out = VK_NULL_HANDLE;
    return r;
}

// Seeds a cache with the payload (when there is one); a driver that refuses
// the data gets the empty cache instead.
int create_seeded(VkDevice device, const void *payload, uint64_t size, VkPipelineCache *out, uint64_t *loaded)
{
    // When the driver refuses the data, *loaded keeps the 0 its callers set, which tells them
    // nothing came from the payload.
    if (payload && create_cache(device, payload, size, out) == VK_SUCCESS) {
        if (loaded)
            *loaded = size;
        return ML_VK_OK;
    }
    return (int)create_cache(device, nullptr, 0, out);
}

} // namespace

void ml_vk_cache_identity_of(VkPhysicalDevice physical, ml_vk_cache_identity *out)
{
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical, &props);
    out->vendor_id = props.vendorID;
    out->device_id = props.deviceID;
    memcpy(out->uuid, props.pipelineCacheUUID, VK_UUID_SIZE);
}

int ml_vk_pipeline_cache_payload_fits(const void *payload, uint64_t size, const ml_vk_cache_identity *id)
{
    // 32 bytes are the Vulkan version-one header: four 32-bit words and the 16-byte UUID.
    if (!payload || !id || size < 32)
        return 0;
    const uint8_t *p = (const uint8_t *)payload;
    // The words are header length, version, vendor and device. Data from another GPU, or from a
    // driver reporting another cache UUID, fails here.
    return le32(p) == 32 && le32(p + 4) == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && le32(p + 8) == id->vendor_id &&
           le32(p + 12) == id->device_id && memcmp(p + 16, id->uuid, VK_UUID_SIZE) == 0;
}

int ml_vk_pipeline_cache_image_check(const void *image, uint64_t size, const ml_vk_cache_identity *id,
                                     uint64_t *payload_size)
{
    if (payload_size)
        *payload_size = 0;
    if (!image || size < ML_VK_CACHE_HEADER_BYTES)
        return 0;
    const uint8_t *p = (const uint8_t *)image;
    const uint64_t n = header_payload_size(p);
    // The subtraction cannot wrap, since size was tested against the header above. The match is
    // exact, so trailing bytes are refused as well as missing ones.
    if (!n || size - ML_VK_CACHE_HEADER_BYTES != n)
        return 0;
    const uint8_t *payload = p + ML_VK_CACHE_HEADER_BYTES;
    // The hash finds damaged bytes; the second test finds intact data that belongs to another
    // device.
    if (ml_vk_fnv1a64(ML_VK_FNV_BASIS, payload, n) != le64(p + 16) || !ml_vk_pipeline_cache_payload_fits(payload, n, id))
        return 0;
    if (payload_size)
        *payload_size = n;
    return 1;
}

// Returns the payload without the file header in a malloc'd buffer the caller frees; every refusal
// gives null with *size 0.
void *ml_vk_pipeline_cache_read(const ml_vk_cache_identity *id, const char *path, uint64_t *size)
{
    *size = 0;
    if (!id || !path || !*path)
        return nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    uint8_t head[ML_VK_CACHE_HEADER_BYTES];
    uint8_t *payload = nullptr;
    uint64_t n = 0;
    struct stat st;
    // The length is known before anything is allocated: a file whose header
    // promises more (or less) than it holds is refused without reading on.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, head, sizeof head) &&
        (n = header_payload_size(head)) != 0 && (uint64_t)st.st_size == ML_VK_CACHE_HEADER_BYTES + n &&
        (payload = (uint8_t *)malloc(n)) != nullptr) {
        uint8_t extra;
        // Starts at -1 so that a payload that could not be read in full is never taken for a clean
        // end of file.
        ssize_t tail = -1;
        const int whole = read_all(fd, payload, n);
        // One more read must return 0; a byte here means the file grew after fstat measured it.
        if (whole)
            while ((tail = read(fd, &extra, 1)) < 0 && errno == EINTR) {
            }
        if (!whole || tail != 0 || ml_vk_fnv1a64(ML_VK_FNV_BASIS, payload, n) != le64(head + 16) ||
            !ml_vk_pipeline_cache_payload_fits(payload, n, id)) {
            free(payload);
            payload = nullptr;
        }
    }
    close(fd);
    if (payload)
        *size = n;
    return payload;
}

void *read_cache(VkPhysicalDevice physical, const char *path, uint64_t *size)
{
    *size = 0;
    if (!physical)
        return nullptr;
    ml_vk_cache_identity id;
    ml_vk_cache_identity_of(physical, &id);
    return ml_vk_pipeline_cache_read(&id, path, size);
}

int ml_vk_pipeline_cache_file_load(VkPhysicalDevice physical, VkDevice device, const char *path, VkPipelineCache *out,
                                   uint64_t *loaded_bytes)
{
    if (loaded_bytes)
        *loaded_bytes = 0;
    if (!physical || !device || !out)
        return ML_VK_BAD;
    *out = VK_NULL_HANDLE;
    uint64_t size = 0;
    // A null path or missing file gives a null payload, so the load still succeeds, with an empty
    // cache and 0 loaded bytes.
    void *payload = read_cache(physical, path, &size);
    const int r = create_seeded(device, payload, size, out, loaded_bytes);
    // The driver reads the initial data only during creation, so the buffer can go now.
    free(payload);
    return r;
}

int ml_vk_pipeline_cache_memory_load(VkPhysicalDevice physical, VkDevice device, const void *blob, uint64_t size,
                                     VkPipelineCache *out, uint64_t *loaded_bytes)
{
    if (loaded_bytes)
        *loaded_bytes = 0;
    if (!physical || !device || !out)
        return ML_VK_BAD;
    *out = VK_NULL_HANDLE;
    ml_vk_cache_identity id;
    ml_vk_cache_identity_of(physical, &id);
    uint64_t n = 0;
    // Points into the caller's blob past the header; nothing is copied. A null blob fails the
    // check and gives an empty cache.
    const void *payload =
        ml_vk_pipeline_cache_image_check(blob, size, &id, &n) ? (const uint8_t *)blob + ML_VK_CACHE_HEADER_BYTES : nullptr;
    return create_seeded(device, payload, n, out, loaded_bytes);
}

int ml_vk_file_replace_name(const char *path, uint32_t counter, char *out, size_t cap)
{
    // Three hex digits each of process id and counter: id 0x1234 with counter 5 ends in
    // ".tmp.234005". Both parts wrap at 4096, so a name can come round again.
    const int n = snprintf(out, cap, "%s.tmp.%03X%03X", path, (unsigned)getpid() & 0xFFF, counter & 0xFFF);
    // snprintf returns the full length wanted, so n equal to cap already means the name was cut.
    return n > 0 && (size_t)n < cap;
}

// Only looks at the next number without reserving it; a replace on another thread may take it
// first.
uint32_t ml_vk_file_replace_next_counter(void) { return s_replace_counter.load() + 1; }

int ml_vk_file_replace(const char *path, const void *head, size_t head_size, const void *body, size_t body_size)
{
    if (!path || !*path)
        return 0;
    char temp[4096];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        if (!ml_vk_file_replace_name(path, s_replace_counter.fetch_add(1) + 1, temp, sizeof temp))
            return 0;
        // O_EXCL refuses an existing name, and the loop then tries the next number; other errors
        // end at once. The temporary file lies beside the target, so the rename stays within one
        // file system.
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return 0;
    }
    if (fd < 0)
        return 0;
    int ok = (!head_size || write_all(fd, head, head_size)) && (!body_size || write_all(fd, body, body_size));
    // Flushed before the rename, so the final name does not come to stand for data that has not
    // reached the disk.
    ok = ok && fdatasync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write; its own error
    // also counts.
    ok = close(fd) == 0 && ok;
    // A rename replaces the old file in one step or not at all; the old file
    // is never deleted ahead of it, so a failure here keeps it whole.
    if (!ok || rename(temp, path) != 0) {
        unlink(temp);
        return 0;
    }
    return 1;
}

int ml_vk_pipeline_cache_file_save(VkDevice device, VkPipelineCache cache, const char *path)
{
    if (!device || !cache || !path || !*path)
        return 0;
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    // Pipelines built on other threads may grow the data between the size
    // query and the fetch: the driver answers VK_INCOMPLETE then, and both
    // are asked again.
    for (int attempt = 0; attempt < 8; attempt++) {
        size_t size = 0;
        VkResult r = vk->GetPipelineCacheData(device, cache, &size, nullptr);
        if (r != VK_SUCCESS || size < ML_VK_CACHE_MIN_PAYLOAD || size > ML_VK_CACHE_MAX_PAYLOAD) {
            fprintf(stderr, "[Vulkan pipeline cache] save rejected: query=%d bytes=%zu limit=%u\n", (int)r, size,
                    (unsigned)ML_VK_CACHE_MAX_PAYLOAD);
            return 0;
        }
        uint8_t *data = (uint8_t *)malloc(size);
        if (!data)
            return 0;
        // Goes in as the buffer's capacity and comes back as the bytes written.
        size_t got = size;
        r = vk->GetPipelineCacheData(device, cache, &got, data);
        if (r == VK_INCOMPLETE) {
            free(data);
            // The buffer was too small by now; the next attempt asks for the size afresh.
            continue;
        }
        if (r != VK_SUCCESS || got < ML_VK_CACHE_MIN_PAYLOAD || got > size) {
            free(data);
            return 0;
        }
        uint8_t head[ML_VK_CACHE_HEADER_BYTES];
        memcpy(head, ml_vk_pipeline_cache_magic, 8);
        // Size and hash use got, not size: if 5000 bytes were announced and 4800 came, the header
        // says 4800 and the file length matches it.
        put64(head + 8, got);
        put64(head + 16, ml_vk_fnv1a64(ML_VK_FNV_BASIS, data, got));
        const int ok = ml_vk_file_replace(path, head, sizeof head, data, got);
        free(data);
        if (ok)
            fprintf(stderr, "[Vulkan pipeline cache] saved_bytes=%zu\n", got);
        return ok;
    }
    // Reached after eight incomplete fetches; nothing was written, so the old file remains.
    return 0;
}
