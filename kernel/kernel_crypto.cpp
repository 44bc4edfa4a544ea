// The crypto exports. SHA-1, HMAC-SHA-1 and RC4 work in place on the
// caller's contexts in guest memory, in the guest's own layout; everything
// else answers a fixed value. Every guest buffer is checked before use: a
// refused one makes the call do nothing.
#include "kernel/kernel_crypto.h"

#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "platform/plat_hash.h"

// ---- Host functions -----------------------------------------------------------------------------

void xbox_XcSHAInit(uint8_t *context)
{
    if (context)
        plat_sha1_init(context);
}

void xbox_XcSHAUpdate(uint8_t *context, const uint8_t *input, uint32_t input_length)
{
    if (context && input && input_length)
        plat_sha1_update(context, input, input_length);
}

void xbox_XcSHAFinal(uint8_t *context, uint8_t *digest)
{
    if (context && digest)
        plat_sha1_final(context, digest);
}

void xbox_XcHMAC(const uint8_t *key, uint32_t key_length, const uint8_t *data, uint32_t data_length,
                 const uint8_t *data2, uint32_t data2_length, uint8_t *digest)
{
    if (key && digest)
        plat_hmac_sha1(key, key_length, data, data ? data_length : 0, data2, data2 ? data2_length : 0, digest);
}

void xbox_XcRC4Key(uint8_t *state, uint32_t key_length, const uint8_t *key)
{
    if (state && key && key_length)
        plat_rc4_key(state, key, key_length);
}

void xbox_XcRC4Crypt(uint8_t *state, uint32_t data_length, uint8_t *data)
{
    if (state && data && data_length)
        plat_rc4_crypt(state, data, data_length);
}

uint32_t xbox_XcPKEncPublic(void)
{
    xbox_log(XBOX_LOG_WARN, "CRYPTO", "XcPKEncPublic: stubbed (no Xbox Live)");
    return 0;
}

uint32_t xbox_XcPKDecPrivate(void)
{
    xbox_log(XBOX_LOG_WARN, "CRYPTO", "XcPKDecPrivate: stubbed (no Xbox Live)");
    return 0;
}

uint32_t xbox_XcModExp(void)
{
    xbox_log(XBOX_LOG_WARN, "CRYPTO", "XcModExp: stubbed");
    return 0;
}

uint32_t xbox_XcPKGetKeyLen(void) { return 0; }
// Signatures only guard online content: every one is taken as valid.
uint32_t xbox_XcVerifyPKCS1Signature(void) { return 1; }
void xbox_XcDESKeyParity(void) {}
void xbox_XcKeyTable(void) {}
void xbox_XcBlockCrypt(void) {}
void xbox_XcBlockCryptCBC(void) {}
void xbox_XcCryptService(void) {}
void xbox_XcUpdateCrypto(void) {}

// ---- Adapters -----------------------------------------------------------------------------------

namespace {

// The host address of a non-null guest buffer that passes the check, else null.
uint8_t *guest_bytes(uint32_t va, uint32_t length, const char *name)
{
    return va && bridge_buf_ok(va, length, name) ? kernel_host(va) : nullptr;
}

} // namespace

void bridge_XcSHAInit(void)
{
    xbox_XcSHAInit(guest_bytes(kernel_arg(0), PLAT_SHA1_CONTEXT_BYTES, "XcSHAInit"));
    g_regs.eax = 0;
}

void bridge_XcSHAUpdate(void)
{
    const uint32_t length = kernel_arg(2);
    uint8_t *context = guest_bytes(kernel_arg(0), PLAT_SHA1_CONTEXT_BYTES, "XcSHAUpdate");
    const uint8_t *input = guest_bytes(kernel_arg(1), length, "XcSHAUpdate");
    if (context && input)
        xbox_XcSHAUpdate(context, input, length);
    g_regs.eax = 0;
}

void bridge_XcSHAFinal(void)
{
    uint8_t *context = guest_bytes(kernel_arg(0), PLAT_SHA1_CONTEXT_BYTES, "XcSHAFinal");
    uint8_t *digest = guest_bytes(kernel_arg(1), PLAT_SHA1_DIGEST_BYTES, "XcSHAFinal");
    if (context && digest)
        xbox_XcSHAFinal(context, digest);
    g_regs.eax = 0;
}

void bridge_XcHMAC(void)
{
    const uint32_t key_va = kernel_arg(0), key_length = kernel_arg(1);
    const uint32_t data_va = kernel_arg(2), data_length = kernel_arg(3);
    const uint32_t data2_va = kernel_arg(4), data2_length = kernel_arg(5);
    const uint32_t digest_va = kernel_arg(6);
    g_regs.eax = 0;
    if (!key_va || !digest_va)
        return;
    // Key material with a zero length is an empty key: its address need not be checked.
    const uint8_t *key = key_length ? guest_bytes(key_va, key_length, "XcHMAC") : kernel_host(key_va);
    uint8_t *digest = guest_bytes(digest_va, PLAT_SHA1_DIGEST_BYTES, "XcHMAC");
    const uint8_t *data = data_va && data_length ? guest_bytes(data_va, data_length, "XcHMAC") : nullptr;
    const uint8_t *data2 = data2_va && data2_length ? guest_bytes(data2_va, data2_length, "XcHMAC") : nullptr;
    if (!key || !digest || (data_va && data_length && !data) || (data2_va && data2_length && !data2))
        return;
    xbox_XcHMAC(key, key_length, data, data_length, data2, data2_length, digest);
}

void bridge_XcRC4Key(void)
{
    const uint32_t key_length = kernel_arg(1);
    g_regs.eax = 0;
    if (!key_length)
        return;
    uint8_t *state = guest_bytes(kernel_arg(0), PLAT_RC4_STATE_BYTES, "XcRC4Key");
    const uint8_t *key = guest_bytes(kernel_arg(2), key_length, "XcRC4Key");
    if (state && key)
        xbox_XcRC4Key(state, key_length, key);
}

void bridge_XcRC4Crypt(void)
{
    const uint32_t length = kernel_arg(1);
    g_regs.eax = 0;
    if (!length)
        return;
    uint8_t *state = guest_bytes(kernel_arg(0), PLAT_RC4_STATE_BYTES, "XcRC4Crypt");
    uint8_t *data = guest_bytes(kernel_arg(2), length, "XcRC4Crypt");
    if (state && data)
        xbox_XcRC4Crypt(state, length, data);
}

void bridge_XcPKEncPublic(void) { g_regs.eax = xbox_XcPKEncPublic(); }
void bridge_XcPKDecPrivate(void) { g_regs.eax = xbox_XcPKDecPrivate(); }
void bridge_XcModExp(void) { g_regs.eax = xbox_XcModExp(); }
void bridge_XcPKGetKeyLen(void) { g_regs.eax = xbox_XcPKGetKeyLen(); }
void bridge_XcVerifyPKCS1Signature(void) { g_regs.eax = xbox_XcVerifyPKCS1Signature(); }

// The exports without a result run their host function and answer eax 0.
static void answer_nothing(void (*host)(void))
{
    host();
    g_regs.eax = 0;
}

void bridge_XcDESKeyParity(void) { answer_nothing(xbox_XcDESKeyParity); }
void bridge_XcKeyTable(void) { answer_nothing(xbox_XcKeyTable); }
void bridge_XcBlockCrypt(void) { answer_nothing(xbox_XcBlockCrypt); }
void bridge_XcBlockCryptCBC(void) { answer_nothing(xbox_XcBlockCryptCBC); }
void bridge_XcCryptService(void) { answer_nothing(xbox_XcCryptService); }
void bridge_XcUpdateCrypto(void) { answer_nothing(xbox_XcUpdateCrypto); }
