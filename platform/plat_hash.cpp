/*
 * Computes SHA-1, HMAC-SHA-1 and RC4 directly on raw byte contexts, and SHA-256 through libcrypto.
 * A SHA-1 digest takes init, then updates, then final; the bit count in the context tells update
 * how full the pending block is, and final pads through update itself. HMAC runs that sequence
 * once over the inner pad and data and once over the outer pad and inner digest. RC4 needs its key
 * schedule before crypt, and successive crypt calls continue one key stream. The SHA-256 file hash
 * drives begin, update and end over pieces read from a descriptor.
 */
#include "platform/plat_hash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    SHA1_LENGTH_LO = 20,
    SHA1_LENGTH_HI = 24,
    SHA1_BLOCK = 28,
    BLOCK_BYTES = 64,
    RC4_I = 256,
    RC4_J = 257,
    FILE_PIECE = 64u << 10,  // stays in the core's cache between the read and the hash
};

// memcpy, not a pointer cast, because a context may lie at an address that is not a multiple of 4.
inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers
// pass 1, 5 and 30.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The SHA-1 compression function over one 64-byte block.
void sha1_transform(uint8_t *context, const uint8_t *block)
{
    // The message schedule: the first 16 words are the block read big-endian, the other 64 are
    // mixed from earlier words.
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = (uint32_t)block[4 * t] << 24 | (uint32_t)block[4 * t + 1] << 16 | (uint32_t)block[4 * t + 2] << 8 |
               block[4 * t + 3];
    for (int t = 16; t < 80; t++)
        w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t h[5];
    for (int k = 0; k < 5; k++)
        h[k] = rd32(context + 4 * k);
    // The rounds work on copies because the old state is added to their result at the end.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t temp = rol(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = temp;
    }
    wr32(context, h[0] + a);
    wr32(context + 4, h[1] + b);
    wr32(context + 8, h[2] + c);
    wr32(context + 12, h[3] + d);
    wr32(context + 16, h[4] + e);
}

} // namespace

void plat_sha1_init(uint8_t *context)
{
    static const uint32_t k_start[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    for (int k = 0; k < 5; k++)
        wr32(context + 4 * k, k_start[k]);
    // A zero bit count also means an empty pending block, so the first update starts at fill 0.
    memset(context + SHA1_LENGTH_LO, 0, (uint32_t)PLAT_SHA1_CONTEXT_BYTES - SHA1_LENGTH_LO);
}

void plat_sha1_update(uint8_t *context, const uint8_t *data, size_t length)
{
    const uint32_t lo = rd32(context + SHA1_LENGTH_LO);
    // Bytes waiting in the pending block. After 70 bytes lo is 560, 560 >> 3 is 70, and 70 & 63
    // gives 6. The high word is not needed, as 2^32 bits is a whole number of blocks.
    uint32_t fill = (lo >> 3) & (BLOCK_BYTES - 1);
    const uint64_t bits = (uint64_t)length << 3;
    const uint32_t new_lo = lo + (uint32_t)bits;
    wr32(context + SHA1_LENGTH_LO, new_lo);
    // new_lo < lo holds exactly when the low word wrapped, and then carries 1: 0xFFFFFFF8 plus 8
    // bits gives 0.
    wr32(context + SHA1_LENGTH_HI, rd32(context + SHA1_LENGTH_HI) + (uint32_t)(bits >> 32) + (new_lo < lo));

    uint8_t *buffer = context + SHA1_BLOCK;
    // Tops up the pending block first; data that does not complete it just waits there for the
    // next call.
    if (fill) {
        const size_t take = length < BLOCK_BYTES - fill ? length : BLOCK_BYTES - fill;
        memcpy(buffer + fill, data, take);
        data += take;
        length -= take;
        fill += (uint32_t)take;
        if (fill < BLOCK_BYTES)
            return;
        sha1_transform(context, buffer);
    }
    for (; length >= BLOCK_BYTES; data += BLOCK_BYTES, length -= BLOCK_BYTES)
        sha1_transform(context, data);
    // The tail, under 64 bytes, goes to the start of the buffer, where the stored count will look
    // for it.
    memcpy(buffer, data, length);
}

void plat_sha1_final(uint8_t *context, uint8_t *digest)
{
    // The length must be taken before padding, since the padding updates add to the stored count.
    const uint32_t lo = rd32(context + SHA1_LENGTH_LO), hi = rd32(context + SHA1_LENGTH_HI);
    uint8_t length[8];
    for (int k = 0; k < 4; k++) {
        length[k] = (uint8_t)(hi >> (24 - 8 * k));
        length[4 + k] = (uint8_t)(lo >> (24 - 8 * k));
    }
    static const uint8_t k_pad[BLOCK_BYTES] = {0x80};
    const uint32_t fill = (lo >> 3) & (BLOCK_BYTES - 1);
    // Pads to 56 mod 64, so the 8 length bytes complete a block: fill 10 takes 46 bytes, fill 60
    // takes 60 and spills into a second block. It is 1 to 64 bytes, so the 0x80 marker is included
    // and k_pad is long enough.
    plat_sha1_update(context, k_pad, fill < 56 ? 56 - fill : 120 - fill);
    plat_sha1_update(context, length, sizeof length);
    for (int k = 0; k < 5; k++) {
        const uint32_t h = rd32(context + 4 * k);
        digest[4 * k] = (uint8_t)(h >> 24);
        digest[4 * k + 1] = (uint8_t)(h >> 16);
        digest[4 * k + 2] = (uint8_t)(h >> 8);
        digest[4 * k + 3] = (uint8_t)h;
    }
}

void plat_hmac_sha1(const uint8_t *key, size_t key_length, const uint8_t *data1, size_t length1,
                    const uint8_t *data2, size_t length2, uint8_t *digest)
{
    uint8_t block[BLOCK_BYTES] = {};
    uint8_t pad[BLOCK_BYTES];
    uint8_t inner[PLAT_SHA1_DIGEST_BYTES];
    uint8_t context[PLAT_SHA1_CONTEXT_BYTES];
    // A key over 64 bytes is replaced by its 20-byte digest; a shorter one keeps the zeros behind
    // it.
    if (key_length > BLOCK_BYTES) {
        plat_sha1_init(context);
        plat_sha1_update(context, key, key_length);
        plat_sha1_final(context, block);
    } else if (key_length) {
        memcpy(block, key, key_length);
    }
    for (uint32_t k = 0; k < BLOCK_BYTES; k++)
        pad[k] = block[k] ^ 0x36;
    plat_sha1_init(context);
    plat_sha1_update(context, pad, sizeof pad);
    if (data1 && length1)
        plat_sha1_update(context, data1, length1);
    if (data2 && length2)
        plat_sha1_update(context, data2, length2);
    plat_sha1_final(context, inner);
    for (uint32_t k = 0; k < BLOCK_BYTES; k++)
        pad[k] = block[k] ^ 0x5C;
    plat_sha1_init(context);
    plat_sha1_update(context, pad, sizeof pad);
    plat_sha1_update(context, inner, sizeof inner);
    plat_sha1_final(context, digest);
    // explicit_bzero, because the compiler may drop a plain memset of locals that are not read
    // again.
    explicit_bzero(block, sizeof block);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(inner, sizeof inner);
    explicit_bzero(context, sizeof context);
}

void plat_rc4_key(uint8_t *state, const uint8_t *key, size_t key_length)
{
    for (int k = 0; k < 256; k++)
        state[k] = (uint8_t)k;
    uint8_t j = 0;
    for (int k = 0; k < 256; k++) {
        // The key repeats over the 256 steps, so key_length 0 would divide by zero; j wraps at 256
        // through its type.
        j = (uint8_t)(j + state[k] + key[k % key_length]);
        const uint8_t t = state[k];
        state[k] = state[j];
        state[j] = t;
    }
    state[RC4_I] = 0;
    state[RC4_J] = 0;
}

void plat_rc4_crypt(uint8_t *state, uint8_t *data, size_t length)
{
    uint8_t i = state[RC4_I], j = state[RC4_J];
    for (size_t n = 0; n < length; n++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + state[i]);
        const uint8_t t = state[i];
        state[i] = state[j];
        state[j] = t;
        data[n] ^= state[(uint8_t)(state[i] + state[j])];
    }
    // Storing i and j lets data split over several calls get the same key stream as one call. The
    // same operation encrypts and decrypts.
    state[RC4_I] = i;
    state[RC4_J] = j;
}

int plat_sha256_begin(plat_sha256 *h)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        md = nullptr;
    }
    // Null after a failure, which makes update and end answer 0.
    h->md = md;
    return md != nullptr;
}

int plat_sha256_update(plat_sha256 *h, const void *data, size_t length)
{
    return h->md && EVP_DigestUpdate((EVP_MD_CTX *)h->md, data, length) == 1;
}

int plat_sha256_end(plat_sha256 *h, uint8_t *digest)
{
    EVP_MD_CTX *md = (EVP_MD_CTX *)h->md;
    unsigned int size = 0;
    const int ok = md && EVP_DigestFinal_ex(md, digest, &size) == 1 && size == PLAT_SHA256_DIGEST_BYTES;
    EVP_MD_CTX_free(md);
    // Cleared so that a repeated end answers 0 and does not free the context twice.
    h->md = nullptr;
    return ok;
}

int plat_sha256_file(const char *path, char *hex)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint8_t *piece = (uint8_t *)malloc(FILE_PIECE);
    plat_sha256 h;
    int ok = piece && plat_sha256_begin(&h);
    // A failed begin leaves no context behind, so only the buffer and the descriptor need
    // releasing.
    if (!ok) {
        free(piece);
        close(fd);
        return 0;
    }
    for (;;) {
        const ssize_t n = read(fd, piece, FILE_PIECE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!plat_sha256_update(&h, piece, (size_t)n)) {
            ok = 0;
            break;
        }
    }
    uint8_t digest[PLAT_SHA256_DIGEST_BYTES];
    // end comes first in the expression so that the context is freed even after a failed read or
    // update.
    ok = plat_sha256_end(&h, digest) && ok;
    free(piece);
    close(fd);
    if (!ok)
        return 0;
    // Each call writes two digits and a zero that the next call overwrites, so hex needs 65 bytes.
    for (uint32_t k = 0; k < PLAT_SHA256_DIGEST_BYTES; k++)
        snprintf(hex + 2 * k, 3, "%02x", digest[k]);
    return 1;
}
