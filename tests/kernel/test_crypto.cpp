// The crypto exports through their import slots: SHA-1 on the guest's
// 92-byte context against the RFC 3174 vectors and sha1sum (every length to
// 130 bytes, fed whole and in pieces of every size from 1 to 130), HMAC-SHA-1
// against RFC 2202 and `openssl dgst -sha1 -hmac`, RC4 on the 258-byte state
// against RFC 6229 and `openssl enc -rc4`, and the fixed answers of the rest.
#include "rtl_calls.h"

#include <random>
#include <sstream>

namespace {

enum : uint32_t {
    CTX_BYTES = 92,
    RC4_BYTES = 258,
};

std::string random_bytes(std::mt19937 &rng, size_t n)
{
    std::string s(n, 0);
    for (char &c : s)
        c = (char)rng();
    return s;
}

// SHA-1 of data through the exports, fed in pieces of `piece` bytes (0: whole).
std::string guest_sha1(const std::string &data, size_t piece = 0, uint32_t repeat = 1)
{
    const uint32_t ctx = scratch(CTX_BYTES), in = scratch((uint32_t)data.size() + 1), digest = scratch(20);
    put_bytes(in, data.data(), data.size());
    xcall("XcSHAInit", {ctx});
    for (uint32_t r = 0; r < repeat; r++) {
        const size_t step = piece ? piece : data.size();
        for (size_t at = 0; at < data.size(); at += step) {
            const size_t n = data.size() - at < step ? data.size() - at : step;
            xcall("XcSHAUpdate", {ctx, in + (uint32_t)at, (uint32_t)n});
        }
    }
    xcall("XcSHAFinal", {ctx, digest});
    return to_hex(get_bytes(digest, 20));
}

std::string guest_hmac(const std::string &key, const std::string &data, const std::string &data2)
{
    const uint32_t k = scratch((uint32_t)key.size() + 1), d = scratch((uint32_t)data.size() + 1);
    const uint32_t d2 = scratch((uint32_t)data2.size() + 1), out = scratch(20);
    put_bytes(k, key.data(), key.size());
    put_bytes(d, data.data(), data.size());
    put_bytes(d2, data2.data(), data2.size());
    xcall("XcHMAC", {k, (uint32_t)key.size(), data.empty() ? 0 : d, (uint32_t)data.size(), data2.empty() ? 0 : d2,
                     (uint32_t)data2.size(), out});
    return to_hex(get_bytes(out, 20));
}

// The first field of each line of a digest tool's output.
std::vector<std::string> first_fields(const std::string &out)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        v.push_back(line.substr(0, line.find(' ')));
    return v;
}

std::string last_field(const std::string &out)
{
    std::string s = out;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s.substr(s.rfind(' ') + 1);
}

} // namespace

TEST(Crypto, Sha1PublishedVectors)
{
    RTL_BOOT();
    EXPECT_EQ(guest_sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(guest_sha1("abc", 1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(guest_sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(guest_sha1(std::string(1000, 'a'), 0, 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(guest_sha1("0123456701234567012345670123456701234567012345670123456701234567", 0, 10),
              "dea356a2cddd90c7a7ecedc5ebb563934f460452");
    EXPECT_EQ(guest_sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Crypto, Sha1MatchesSha1sumForEveryLengthAndPiece)
{
    RTL_BOOT();
    std::mt19937 rng(3174);
    std::vector<std::string> messages;
    std::vector<std::string> argv = {"sha1sum"};
    for (size_t len = 0; len <= 130; len++)
        messages.push_back(random_bytes(rng, len));
    messages.push_back(random_bytes(rng, 1000));
    for (size_t k = 0; k < messages.size(); k++) {
        const std::string name = "m" + std::to_string(k);
        write_file(name, messages[k]);
        argv.push_back(name);
    }
    const std::vector<std::string> expect = first_fields(tool_output(argv));
    ASSERT_EQ(expect.size(), messages.size());
    for (size_t k = 0; k < messages.size(); k++) {
        const std::string &m = messages[k];
        EXPECT_EQ(guest_sha1(m), expect[k]) << m.size() << " bytes in one piece";
        for (size_t piece = 1; piece <= 130; piece++)
            ASSERT_EQ(guest_sha1(m, piece), expect[k]) << m.size() << " bytes in pieces of " << piece;
    }
}

// The context is the guest's: state words, bit length and partial block at
// their offsets, and the padded state left by the final step.
TEST(Crypto, Sha1ContextLayout)
{
    RTL_BOOT();
    const uint32_t ctx = scratch(CTX_BYTES), in = scratch(256), digest = scratch(20);
    memset(g_xbox_mem_offset + ctx, 0xCC, CTX_BYTES);
    xcall("XcSHAInit", {ctx});
    const uint32_t start[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    for (uint32_t k = 0; k < 5; k++)
        EXPECT_EQ(sg_rd32(ctx + 4 * k), start[k]);
    for (uint32_t k = 20; k < CTX_BYTES; k++)
        ASSERT_EQ(sg_rd8(ctx + k), 0) << k;

    // 55, 56 and 64 bytes: one block of padding, a second block, a full block.
    for (uint32_t len : {55u, 56u, 64u, 70u}) {
        std::string m;
        for (uint32_t k = 0; k < len; k++)
            m += (char)('A' + k % 26);
        put_bytes(in, m.data(), len);
        xcall("XcSHAInit", {ctx});
        xcall("XcSHAUpdate", {ctx, in, len});
        EXPECT_EQ(sg_rd32(ctx + 20), 8 * len);
        EXPECT_EQ(sg_rd32(ctx + 24), 0u);
        EXPECT_EQ(get_bytes(ctx + 28, len % 64), m.substr(len - len % 64)) << len;
        write_file("pad.in", m);
        const std::string expect = first_fields(tool_output({"sha1sum", "pad.in"}))[0];
        xcall("XcSHAFinal", {ctx, digest});
        EXPECT_EQ(to_hex(get_bytes(digest, 20)), expect) << len;
        // Padded state: whole blocks (one more where the length did not fit), the
        // digest the state words written big-endian.
        const uint32_t blocks = (len + 8) / 64 + 1;
        EXPECT_EQ(sg_rd32(ctx + 20), 512 * blocks) << len;
        for (uint32_t k = 0; k < 5; k++)
            EXPECT_EQ(__builtin_bswap32(sg_rd32(ctx + 4 * k)), sg_rd32(digest + 4 * k));
    }

    // The bit length carries into the high word.
    xcall("XcSHAInit", {ctx});
    sg_wr32(ctx + 20, 0xFFFFFFF8u);
    xcall("XcSHAUpdate", {ctx, in, 1});
    EXPECT_EQ(sg_rd32(ctx + 20), 0u);
    EXPECT_EQ(sg_rd32(ctx + 24), 1u);

    // Null pointers and zero lengths change nothing.
    xcall("XcSHAInit", {ctx});
    const std::string before = get_bytes(ctx, CTX_BYTES);
    xcall("XcSHAUpdate", {ctx, 0, 5});
    xcall("XcSHAUpdate", {ctx, in, 0});
    xcall("XcSHAUpdate", {0, in, 5});
    xcall("XcSHAFinal", {ctx, 0});
    xcall("XcSHAInit", {0});
    EXPECT_EQ(get_bytes(ctx, CTX_BYTES), before);
    // Input reaching past guest memory is refused, not read.
    xcall("XcSHAUpdate", {ctx, in, 0xFFFFFF00u});
    xcall("XcSHAUpdate", {ctx, 0x7FFF0000u, 16});
    EXPECT_EQ(get_bytes(ctx, CTX_BYTES), before);
}

TEST(Crypto, HmacMatchesRfc2202AndOpenssl)
{
    RTL_BOOT();
    const struct {
        std::string key, data, digest;
    } k_rfc[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &k : k_rfc) {
        EXPECT_EQ(guest_hmac(k.key, k.data, ""), k.digest) << k.data;
        // Data split between the two pieces gives the same digest.
        EXPECT_EQ(guest_hmac(k.key, k.data.substr(0, 5), k.data.substr(5)), k.digest) << k.data;
        EXPECT_EQ(guest_hmac(k.key, "", k.data), k.digest) << k.data;
    }

    // Text keys of every size class against openssl's -hmac; binary keys against its hexkey.
    std::mt19937 rng(2202);
    for (size_t key_len : {1u, 19u, 20u, 63u, 64u, 65u, 100u, 200u}) {
        std::string key;
        for (size_t k = 0; k < key_len; k++)
            key += (char)('!' + rng() % 90);
        const std::string data = random_bytes(rng, 1 + rng() % 300);
        write_file("hmac.in", data);
        const std::string expect = last_field(tool_output({"openssl", "dgst", "-sha1", "-hmac", key, "hmac.in"}));
        const size_t cut = rng() % data.size();
        EXPECT_EQ(guest_hmac(key, data.substr(0, cut), data.substr(cut)), expect) << key_len;
        const std::string bkey = random_bytes(rng, key_len);
        const std::string bexpect = last_field(tool_output(
            {"openssl", "dgst", "-sha1", "-mac", "HMAC", "-macopt", "hexkey:" + to_hex(bkey), "hmac.in"}));
        EXPECT_EQ(guest_hmac(bkey, data, ""), bexpect) << key_len;
    }

    // A 100-byte key is the same key as its SHA-1.
    const std::string long_key = random_bytes(rng, 100);
    const std::string hashed = from_hex(guest_sha1(long_key));
    EXPECT_EQ(guest_hmac(long_key, "payload", "more"), guest_hmac(hashed, "payload", "more"));

    // Without key material or a digest buffer nothing is written.
    const uint32_t out = scratch(20), d = scratch(8);
    memset(g_xbox_mem_offset + out, 0x77, 20);
    xcall("XcHMAC", {0, 4, d, 4, 0, 0, out});
    EXPECT_EQ(get_bytes(out, 20), std::string(20, '\x77'));
    xcall("XcHMAC", {d, 4, d, 4, 0, 0, 0});
    xcall("XcHMAC", {d, 4, 0x7FFF0000u, 4, 0, 0, out});  // data outside guest memory
    EXPECT_EQ(get_bytes(out, 20), std::string(20, '\x77'));
}

TEST(Crypto, Rc4MatchesRfc6229AndOpenssl)
{
    RTL_BOOT();
    const uint32_t state = scratch(RC4_BYTES), key = scratch(32), data = scratch(8192);
    // RFC 6229, 40-bit key 0x0102030405, key stream at offsets 0 and 16.
    put_bytes(key, "\x01\x02\x03\x04\x05", 5);
    xcall("XcRC4Key", {state, 5, key});
    for (uint32_t k = 0; k < 256; k++)
        ASSERT_LT(sg_rd8(state + k), 256);
    EXPECT_EQ(sg_rd8(state + 256), 0);
    EXPECT_EQ(sg_rd8(state + 257), 0);
    memset(g_xbox_mem_offset + data, 0, 32);
    xcall("XcRC4Crypt", {state, 32, data});
    EXPECT_EQ(to_hex(get_bytes(data, 32)),
              "b2396305f03dc027ccc3524a0a1118a8"
              "6982944f18fc82d589c403a47a0d0919");

    // The whole key stream of the first 4,112 bytes against openssl, for the
    // RFC's 40-bit and 128-bit keys and random keys, produced in pieces.
    std::mt19937 rng(6229);
    const struct {
        std::string key;
        const char *cipher;
    } k_keys[] = {
        {from_hex("0102030405"), "-rc4-40"},
        {from_hex("0102030405060708090a0b0c0d0e0f10"), "-rc4"},
        {random_bytes(rng, 5), "-rc4-40"},
        {random_bytes(rng, 16), "-rc4"},
    };
    const std::string zeros(4112, '\0');
    write_file("zeros.in", zeros);
    for (const auto &k : k_keys) {
        const std::string expect = tool_output({"openssl", "enc", k.cipher, "-K", to_hex(k.key), "-provider",
                                                "legacy", "-provider", "default", "-in", "zeros.in"});
        ASSERT_EQ(expect.size(), zeros.size());
        for (uint32_t piece : {1u, 7u, 64u, 130u, 4112u}) {
            put_bytes(key, k.key.data(), k.key.size());
            xcall("XcRC4Key", {state, (uint32_t)k.key.size(), key});
            put_bytes(data, zeros.data(), zeros.size());
            for (uint32_t at = 0; at < zeros.size(); at += piece) {
                const uint32_t n = (uint32_t)zeros.size() - at < piece ? (uint32_t)zeros.size() - at : piece;
                xcall("XcRC4Crypt", {state, n, data + at});
            }
            EXPECT_EQ(to_hex(get_bytes(data, zeros.size())), to_hex(expect)) << k.cipher << " piece " << piece;
            EXPECT_EQ(sg_rd8(state + 256), zeros.size() % 256);  // i counts the bytes
        }
    }

    // Twice with freshly keyed states restores the data.
    const std::string plain = random_bytes(rng, 1000);
    put_bytes(data, plain.data(), plain.size());
    for (int round = 0; round < 2; round++) {
        xcall("XcRC4Key", {state, 13, key});
        xcall("XcRC4Crypt", {state, 1000, data});
        if (round == 0) {
            EXPECT_NE(get_bytes(data, 1000), plain);
        }
    }
    EXPECT_EQ(get_bytes(data, 1000), plain);

    // Nothing happens for null pointers or zero lengths.
    const std::string before = get_bytes(state, RC4_BYTES);
    xcall("XcRC4Key", {state, 0, key});
    xcall("XcRC4Key", {state, 5, 0});
    xcall("XcRC4Crypt", {state, 0, data});
    xcall("XcRC4Crypt", {0, 5, data});
    xcall("XcRC4Crypt", {state, 5, 0});
    xcall("XcRC4Crypt", {state, 0xFFFFFF00u, data});
    EXPECT_EQ(get_bytes(state, RC4_BYTES), before);
    EXPECT_EQ(get_bytes(data, 1000), plain);
}

TEST(Crypto, FixedAnswers)
{
    RTL_BOOT();
    const uint32_t out = scratch(64), in = scratch(64), table = scratch(256);
    memset(g_xbox_mem_offset + out, 0x3C, 64);
    EXPECT_EQ(xcall("XcVerifyPKCS1Signature", {in, in, in}), 1u);
    EXPECT_EQ(xcall("XcPKGetKeyLen", {in}), 0u);
    EXPECT_EQ(xcall("XcPKEncPublic", {in, in, out}), 0u);
    EXPECT_EQ(xcall("XcPKDecPrivate", {in, in, out}), 0u);
    EXPECT_EQ(xcall("XcModExp", {out, in, in, in, 16}), 0u);
    EXPECT_EQ(xcall("XcDESKeyParity", {in, 8}), 0u);
    EXPECT_EQ(xcall("XcKeyTable", {1, table, in}), 0u);
    EXPECT_EQ(xcall("XcBlockCrypt", {1, out, in, table, 1}), 0u);
    EXPECT_EQ(xcall("XcBlockCryptCBC", {1, 64, out, in, table, 1, in}), 0u);
    EXPECT_EQ(xcall("XcCryptService", {1, in}), 0u);
    EXPECT_EQ(xcall("XcUpdateCrypto", {in, in}), 0u);
    EXPECT_EQ(get_bytes(out, 64), std::string(64, '\x3C'));  // the output is left untouched

    const std::string log = kernel_log_text();
    EXPECT_NE(log.find("[CRYPTO] XcPKEncPublic: stubbed (no Xbox Live)"), std::string::npos) << log;
    EXPECT_NE(log.find("[CRYPTO] XcPKDecPrivate: stubbed (no Xbox Live)"), std::string::npos);
    EXPECT_NE(log.find("[CRYPTO] XcModExp: stubbed"), std::string::npos);
}
