/*
 * Loads BMP and XWD pictures into one 0xRRGGBB pixel array and searches it for a colour. Both
 * loaders bring their source's row padding and channel layout to that common form, so the search
 * can compare whole pixel values. Loaders return 0 and set the reason on failure, and leave the
 * reason alone on success.
 */
#include "support/screen_image.h"

#include <SDL.h>
#include <algorithm>
#include <cstdio>
#include <dirent.h>

#include "support/xbe_tool.h"

int screen_image_load_bmp(const std::string &path, screen_image *img, std::string *why)
{
    SDL_Surface *loaded = SDL_LoadBMP(path.c_str());
    if (!loaded) {
        *why = std::string("SDL_LoadBMP: ") + SDL_GetError();
        return 0;
    }
    // This SDL format has 32 bits per pixel with the top byte unused, which is why rows are read
    // as 32-bit words and masked below.
    SDL_Surface *s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB888, 0);
    SDL_FreeSurface(loaded);
    if (!s) {
        *why = std::string("SDL_ConvertSurfaceFormat: ") + SDL_GetError();
        return 0;
    }
    img->w = s->w;
    img->h = s->h;
    img->px.resize((size_t)s->w * (size_t)s->h);
    for (int y = 0; y < s->h; ++y) {
        // Rows are stepped by the pitch, which may be larger than the width times four.
        const uint32_t *row = (const uint32_t *)((const uint8_t *)s->pixels + (size_t)y * (size_t)s->pitch);
        for (int x = 0; x < s->w; ++x)
            img->px[(size_t)y * (size_t)s->w + (size_t)x] = row[x] & 0xFFFFFF;
    }
    SDL_FreeSurface(s);
    return 1;
}

// The casts come before the shifts because a byte is promoted to signed int, where 0x80 << 24
// would not fit.
static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The value of a mask's bits, scaled to 8 bits.
static uint32_t channel(uint32_t pixel, uint32_t mask)
{
    // Without this test the search for the lowest set bit would never find one.
    if (!mask)
        return 0;
    int shift = 0;
    while (!(mask >> shift & 1))
        ++shift;
    // Takes the mask's bits as one unbroken run. Mask 0xF800 has shift 11 and maximum 31, so pixel
    // 0x8000 gives 16 * 255 / 31 = 131, and a full channel gives 255.
    const uint32_t max = mask >> shift;
    return ((pixel & mask) >> shift) * 255 / max;
}

int screen_image_load_frame(const std::string &path, int w, int h, screen_image *img, std::string *why)
{
    if (!screen_image_load_bmp(path, img, why))
        return 0;
    // On a wrong size the image has already been replaced by the loaded frame; the return value
    // alone tells that it is not the one wanted.
    if (img->w != w || img->h != h) {
        *why = "the frame is " + std::to_string(img->w) + "x" + std::to_string(img->h) + ", not " + std::to_string(w) +
               "x" + std::to_string(h);
        return 0;
    }
    return 1;
}

int screen_image_load_xwd(const std::string &path, screen_image *img, std::string *why)
{
    const std::vector<uint8_t> f = xbe_read_file(path);
    if (f.size() < 100) {
        *why = "XWD file missing or shorter than its header";
        return 0;
    }
    // The 25 big-endian words are the 100 bytes whose presence was checked above.
    uint32_t h[25];
    for (int i = 0; i < 25; ++i)
        h[i] = be32(&f[(size_t)i * 4]);
    const uint32_t header_size = h[0], version = h[1], format = h[2], width = h[4], height = h[5];
    const uint32_t byte_order = h[7], bpp = h[11], bytes_per_line = h[12];
    const uint32_t red = h[14], green = h[15], blue = h[16], ncolors = h[19];
    if (version != 7 || format != 2 || (bpp != 32 && bpp != 24) || width == 0 || height == 0 || width > 16384 ||
        height > 16384) {
        *why = "unsupported XWD layout (version " + std::to_string(version) + ", format " + std::to_string(format) +
               ", " + std::to_string(bpp) + " bits per pixel)";
        return 0;
    }
    // The pixels follow the header and a colour table of 12 bytes per entry: a 100-byte header
    // with 256 colours puts them at 3172.
    const uint64_t data = (uint64_t)header_size + (uint64_t)ncolors * 12;
    // Checks that all rows lie inside the file and that a row is long enough for its pixels, which
    // the unchecked reads below rely on. The 64-bit arithmetic keeps large header values from
    // wrapping.
    if (data + (uint64_t)bytes_per_line * height > f.size() || (uint64_t)bytes_per_line * 8 < (uint64_t)width * bpp) {
        *why = "XWD file shorter than its image";
        return 0;
    }
    const uint32_t bytes = bpp / 8;
    img->w = (int)width;
    img->h = (int)height;
    img->px.resize((size_t)width * height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *row = &f[data + (uint64_t)y * bytes_per_line];
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *p = row + (size_t)x * bytes;
            uint32_t v = 0;
            // Builds the pixel value from its bytes: 11 22 33 becomes 0x112233 when byte_order is
            // nonzero and 0x332211 when it is zero.
            for (uint32_t b = 0; b < bytes; ++b)
                v |= (uint32_t)p[byte_order ? b : bytes - 1 - b] << (8 * (bytes - 1 - b));
            img->px[(size_t)y * width + x] = channel(v, red) << 16 | channel(v, green) << 8 | channel(v, blue);
        }
    }
    return 1;
}

std::vector<std::string> screen_image_files(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, the same as one without matches.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                names.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // The directory is read in no particular order. Sorting is by text, so "f10" comes before "f9"
    // unless the numbers are padded.
    std::sort(names.begin(), names.end());
    return names;
}

// The box starts inside out, so the first match sets all four edges: a single pixel at (5, 7)
// gives 5, 7, 5, 7. Without a match it stays that way with a count of 0. The top byte of rgb must
// be zero to match loaded pixels.
bool screen_image_find(const screen_image &img, uint32_t rgb, screen_box *box)
{
    *box = {img.w, img.h, -1, -1, 0};
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            if (img.at(x, y) == rgb) {
                box->x0 = std::min(box->x0, x);
                box->y0 = std::min(box->y0, y);
                box->x1 = std::max(box->x1, x);
                box->y1 = std::max(box->y1, y);
                ++box->count;
            }
    return box->count > 0;
}

std::string screen_rgb_text(uint32_t rgb)
{
    char t[16];
    // The mask keeps the text at six digits whatever the top byte holds.
    snprintf(t, sizeof t, "#%06X", rgb & 0xFFFFFF);
    return t;
}
