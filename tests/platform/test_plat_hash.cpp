// SHA-256 of files and of data in pieces through the hash module, against
// sha256sum on the same bytes: sizes around the 64 KiB read piece and 1 MiB, and the
// failures (missing file, a folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/plat_hash.h"
#include "support/program_run.h"

namespace {

std::string sha256sum(const std::string &path)
{
    std::string out, err;
    EXPECT_EQ(program_run_all({"/usr/bin/sha256sum", path}, {}, &out, &err), 0) << err;
    return out.substr(0, out.find(' '));
}

} // namespace

TEST(PlatHash, Sha256MatchesSha256sum)
{
    const std::string dir = temp_dir_make("hash");
    ASSERT_FALSE(dir.empty());
    std::mt19937 rng(256);
    for (size_t size : {0ul, 3ul, 55ul, 64ul, 65535ul, 65536ul, 65537ul, 1048575ul, 1048576ul, 1048577ul, 3u * 1048576ul + 17}) {
        std::string data(size, 0);
        for (char &c : data)
            c = (char)rng();
        const std::string path = dir + "/f" + std::to_string(size);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
        fclose(f);
        const std::string expect = sha256sum(path);
        ASSERT_EQ(expect.size(), 64u);

        char hex[65];
        memset(hex, 'Z', sizeof hex);
        ASSERT_EQ(plat_sha256_file(path.c_str(), hex), 1) << size;
        EXPECT_EQ(std::string(hex), expect) << size;

        // The same in uneven pieces.
        plat_sha256 h;
        ASSERT_EQ(plat_sha256_begin(&h), 1);
        for (size_t at = 0, step = 1; at < size; at += step, step = step * 3 + 1)
            ASSERT_EQ(plat_sha256_update(&h, data.data() + at, std::min(step, size - at)), 1);
        uint8_t digest[PLAT_SHA256_DIGEST_BYTES];
        ASSERT_EQ(plat_sha256_end(&h, digest), 1);
        std::string got;
        for (uint8_t b : digest) {
            char two[3];
            snprintf(two, sizeof two, "%02x", b);
            got += two;
        }
        EXPECT_EQ(got, expect) << size;
    }
    char hex[65] = "unchanged";
    EXPECT_EQ(plat_sha256_file((dir + "/missing").c_str(), hex), 0);
    EXPECT_EQ(plat_sha256_file(dir.c_str(), hex), 0);  // a folder reads as an error
    EXPECT_STREQ(hex, "unchanged");
    temp_dir_remove(dir);
}
