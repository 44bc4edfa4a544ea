/*
 * Turns render targets into picture files on disk and decides at which flips that happens. The
 * per-flip entry, ml_vk_immersive_dump_scene, asks whether a set is due, looks up the flat target
 * through the configuration's callback and passes up to four targets on to be named, read back and
 * written one after another. A picture that fails is not counted, and the others still go ahead.
 * Settings and flip count live in the caller's ml_vk_imm_dumps, which must start zero-filled.
 */
#include "views/vr_ppm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_records.h"
#include "vulkan/vk_target.h"

namespace {

constexpr uint32_t DEFAULT_EVERY = 300;

} // namespace

int ml_vk_ppm_write(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t layout)
{
    if (!path || !pixels || !width || !height || layout > 1)
        return -3;
    const size_t row_bytes = (size_t)width * 3;
    // Allocated before the file is opened, so running out of memory leaves an existing file at
    // this path as it was.
    uint8_t *row = (uint8_t *)malloc(row_bytes);
    if (!row)
        return -1;
    FILE *f = fopen(path, "wb");
    if (!f) {
        free(row);
        return -1;
    }
    bool ok = fprintf(f, "P6\n%u %u\n255\n", width, height) > 0;
    // For BGRA red is 2 and the bytes are taken as p[2], p[1], p[0]; for RGBA it is 0 and they go
    // as p[0], p[1], p[2].
    const int red = layout == 1 ? 2 : 0;
    for (uint32_t y = 0; ok && y < height; ++y) {
        const uint8_t *p = pixels + (size_t)y * width * 4;
        for (uint32_t x = 0; x < width; ++x, p += 4) {
            row[x * 3 + 0] = p[red];
            row[x * 3 + 1] = p[1];
            row[x * 3 + 2] = p[2 - red];
        }
        ok = fwrite(row, 1, row_bytes, f) == row_bytes;
    }
    // fclose stands first so that it runs even after a failed write; it can also report an error
    // in data that was still buffered.
    ok = fclose(f) == 0 && ok;
    free(row);
    if (!ok) {
        remove(path);
        return -1;
    }
    return 0;
}

int ml_vk_immersive_dump_ppm_target(ml_vk_target *target, const char *path)
{
    if (!target || !path)
        return -3;
    uint32_t w = 0, h = 0;
    ml_vk_target_size(target, &w, &h);
    if (!w || !h)
        return -3;
    const size_t bytes = (size_t)w * h * 4;
    uint8_t *pixels = (uint8_t *)malloc(bytes);
    if (!pixels)
        return -1;
    int r = ml_vk_target_read_color(target, pixels, bytes);
    if (r == 0)
        r = ml_vk_ppm_write(path, pixels, w, h, target->color_layout);
    free(pixels);
    if (r == 0)
        fprintf(stderr, "[immersive] dumped %s\n", path);
    return r;
}

int ml_vk_immersive_dump_path(char out[ML_VK_DUMP_PATH_MAX], const char *folder, uint64_t frame, const char *what)
{
    const int n = snprintf(out, ML_VK_DUMP_PATH_MAX, "%s/scene-%05llu-%s.ppm", folder, (unsigned long long)frame, what);
    return n > 0 && n < ML_VK_DUMP_PATH_MAX;
}

int ml_vk_immersive_dump_due(ml_vk_imm_dumps *d, uint64_t frame, int scene_has_eyes, int has_lookup)
{
    if (!d->read) {
        d->read = 1;
        const char *folder = getenv("MARLUNE_VULKAN_IMMERSIVE_DUMP");
        // A folder name that does not fit leaves d->folder empty, which turns the dumps off.
        if (folder && strlen(folder) < sizeof d->folder)
            strcpy(d->folder, folder);
        const char *every = getenv("MARLUNE_VULKAN_IMMERSIVE_DUMP_EVERY");
        const long e = every ? strtol(every, nullptr, 10) : 0;
        d->every = e > 0 && e <= 0x7FFFFFFF ? (uint32_t)e : DEFAULT_EVERY;
        const char *from = getenv("MARLUNE_VULKAN_IMMERSIVE_DUMP_FROM");
        d->from = from ? strtoull(from, nullptr, 10) : 0;
    }
    if (!d->folder[0] || !scene_has_eyes || !has_lookup || frame < d->from)
        return 0;
    // Flips that fail the tests above are not counted, so with an interval of 300 the first set
    // comes at the 300th flip that passes them.
    return ++d->count % d->every == 0;
}

int ml_vk_immersive_dump_set(const char *folder, uint64_t frame, ml_vk_target *eyes, ml_vk_target *flat,
                             ml_vk_target *hud, ml_vk_target *shown)
{
    const struct {
        ml_vk_target *target;
        const char *what;
    } parts[] = {{eyes, "eyes"}, {flat, "flat"}, {hud, "hud"}, {shown, "shown"}};
    int written = 0;
    char path[ML_VK_DUMP_PATH_MAX];
    for (const auto &p : parts)
        if (p.target && ml_vk_immersive_dump_path(path, folder, frame, p.what) &&
            ml_vk_immersive_dump_ppm_target(p.target, path) == 0)
            ++written;
    return written;
}

int ml_vk_immersive_dump_scene(ml_vk_imm_dumps *d, const ml_vk_imm_state *s, int32_t scene, int32_t shown,
                               ml_vk_target *hud)
{
    if (!d || !s)
        return 0;
    const ml_vk_immersive_surface *sc = scene >= 0 ? &s->surfaces[scene] : nullptr;
    const ml_vk_immersive_config &c = s->config;
    // Answers 0 when sc is null or the lookup is missing, so the lines below can use both without
    // a test.
    if (!ml_vk_immersive_dump_due(d, s->frame, sc && sc->eyes, c.target_of != nullptr))
        return 0;
    ml_vk_target *flat = c.target_of(c.target_of_context, sc->address);
    ml_vk_target *shown_eyes = shown >= 0 ? s->surfaces[shown].eyes : nullptr;
    return ml_vk_immersive_dump_set(d->folder, s->frame, sc->eyes, flat, hud, shown_eyes);
}
