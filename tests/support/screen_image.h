// Pictures that a window test reads back: frames that SDL's dummy video
// driver saved as BMP files, and screenshots of an X server in the XWD
// format that its dump tool writes. Pixels are 0xRRGGBB.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct screen_image {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[(size_t)y * (size_t)w + (size_t)x]; }
};

// 1 when the file was read; 0 with a reason in *why.
int screen_image_load_bmp(const std::string &path, screen_image *img, std::string *why);
int screen_image_load_xwd(const std::string &path, screen_image *img, std::string *why);
// A saved window frame of exactly w x h pixels: 0 with the reason when it
// cannot be read or has another size.
int screen_image_load_frame(const std::string &path, int w, int h, screen_image *img, std::string *why);

// The files in dir whose names start with prefix, sorted by name.
std::vector<std::string> screen_image_files(const std::string &dir, const std::string &prefix);

// Bounding box of the pixels of one colour; false when there is none.
struct screen_box {
    int x0, y0, x1, y1;  // inclusive
    long count;
};
bool screen_image_find(const screen_image &img, uint32_t rgb, screen_box *box);

// "#RRGGBB" for messages.
std::string screen_rgb_text(uint32_t rgb);
