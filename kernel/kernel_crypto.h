// The kernel's crypto library (the Xc exports) on host pointers: SHA-1,
// HMAC-SHA-1 and RC4 on contexts in the guest's layout (platform/plat_hash.h),
// and the fixed answers of the public-key, DES and block-cipher functions,
// which serve only the console's online service. The adapters check the guest
// buffers and call these.
#pragma once
#include <cstdint>

void xbox_XcSHAInit(uint8_t *context);
void xbox_XcSHAUpdate(uint8_t *context, const uint8_t *input, uint32_t input_length);
void xbox_XcSHAFinal(uint8_t *context, uint8_t *digest);
void xbox_XcHMAC(const uint8_t *key, uint32_t key_length, const uint8_t *data, uint32_t data_length,
                 const uint8_t *data2, uint32_t data2_length, uint8_t *digest);
void xbox_XcRC4Key(uint8_t *state, uint32_t key_length, const uint8_t *key);
void xbox_XcRC4Crypt(uint8_t *state, uint32_t data_length, uint8_t *data);

uint32_t xbox_XcPKEncPublic(void);
uint32_t xbox_XcPKDecPrivate(void);
uint32_t xbox_XcModExp(void);
uint32_t xbox_XcPKGetKeyLen(void);
uint32_t xbox_XcVerifyPKCS1Signature(void);
void xbox_XcDESKeyParity(void);
void xbox_XcKeyTable(void);
void xbox_XcBlockCrypt(void);
void xbox_XcBlockCryptCBC(void);
void xbox_XcCryptService(void);
void xbox_XcUpdateCrypto(void);
