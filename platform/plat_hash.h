// Hashes and the stream cipher: SHA-1, HMAC-SHA-1 and RC4 on contexts in the
// guest's own layout (the kernel's crypto exports keep them in guest memory),
// and SHA-256 through OpenSSL's libcrypto for checking the user's game files.
//
// SHA-1 context, 92 bytes: u32 state[5] at +0 (host byte order), the message
// length in bits as two u32 words at +20 (low) and +24 (high), and the bytes
// of the current incomplete block at +28 (64 bytes; fill = bits / 8 mod 64).
// RC4 state, 258 bytes: u8 S[256] at +0, u8 i at +256, u8 j at +257.
// Contexts need no alignment.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    PLAT_SHA1_CONTEXT_BYTES = 92,
    PLAT_SHA1_DIGEST_BYTES = 20,
    PLAT_RC4_STATE_BYTES = 258,
    PLAT_SHA256_DIGEST_BYTES = 32,
};

void plat_sha1_init(uint8_t *context);
void plat_sha1_update(uint8_t *context, const uint8_t *data, size_t length);
// Pads the message and writes the digest; the context keeps its padded state.
void plat_sha1_final(uint8_t *context, uint8_t *digest);
// HMAC-SHA-1 of data1 followed by data2 (either may be null with length 0).
// The key block, both pads and the inner digest are wiped before returning.
void plat_hmac_sha1(const uint8_t *key, size_t key_length, const uint8_t *data1, size_t length1,
                    const uint8_t *data2, size_t length2, uint8_t *digest);

// The key schedule (key_length above 0); i and j start at 0.
void plat_rc4_key(uint8_t *state, const uint8_t *key, size_t key_length);
// XORs data in place with the key stream, advancing i and j.
void plat_rc4_crypt(uint8_t *state, uint8_t *data, size_t length);

// SHA-256 in pieces. begin answers 0 when libcrypto cannot start a digest;
// end releases the digest in every case and answers 1 with the 32 bytes.
struct plat_sha256 {
    void *md;  // the EVP digest context
};
int plat_sha256_begin(plat_sha256 *h);
int plat_sha256_update(plat_sha256 *h, const void *data, size_t length);
int plat_sha256_end(plat_sha256 *h, uint8_t *digest);
// A whole file read in 64 KiB pieces: 1 and 64 lowercase hex digits with a
// terminating zero in hex, or 0 on any failure (open, read, digest).
int plat_sha256_file(const char *path, char *hex);
