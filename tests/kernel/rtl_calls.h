// Shared pieces of the tests of the Rtl and crypto exports: calls by export
// name through the import slots, guest scratch memory, guest counted strings
// and the outside programs that serve as oracles (python3, iconv, sha1sum,
// openssl), run on files in the test's working folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_exports.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"
#include "support/program_run.h"

// Statuses the exports answer.
enum : uint32_t {
    ST_OK = 0,
    ST_UNSUCCESSFUL = 0xC0000001u,
    ST_INVALID = 0xC000000Du,
    ST_TOO_SMALL = 0xC0000023u,
    ST_OVERFLOW = 0xC0000095u,
    ST_RESOURCES = 0xC0000205u,
};

// The ordinal of an export by its name (0 when unknown).
inline uint32_t rtl_ordinal(const char *name)
{
    for (uint32_t o = 1; o <= KERNEL_ORDINAL_COUNT; o++)
        if (strcmp(kernel_export_of(o)->name, name) == 0)
            return o;
    return 0;
}

// One call of the named export through its import slot; guest eax.
inline uint32_t xcall(const char *name, std::initializer_list<uint32_t> args = {})
{
    const uint32_t o = rtl_ordinal(name);
    EXPECT_NE(o, 0u) << name;
    const uint32_t esp = g_regs.esp;
    const uint32_t eax = kernel_call(o, args);
    EXPECT_EQ(g_regs.esp, esp) << name << " left the guest stack unbalanced";
    return eax;
}

// The stand-in booted and every ordinal bound.
#define RTL_BOOT()                                                                          \
    do {                                                                                    \
        ASSERT_TRUE(kernel_call_boot()) << "the stand-in image is missing: build it first"; \
        ASSERT_NE(kernel_call_bind_all(), 0u);                                              \
        kernel_call_reset_stack();                                                          \
    } while (0)

// Guest scratch memory from the guest heap (zero-filled).
inline uint32_t scratch(uint32_t size)
{
    const uint32_t va = xbox_HeapAlloc(size, 16);
    EXPECT_NE(va, 0u);
    return va;
}

inline void put_bytes(uint32_t va, const void *data, size_t n) { memcpy(g_xbox_mem_offset + va, data, n); }
inline std::string get_bytes(uint32_t va, size_t n) { return std::string((const char *)g_xbox_mem_offset + va, n); }
inline uint16_t rd16(uint32_t va)
{
    uint16_t v;
    memcpy(&v, g_xbox_mem_offset + va, 2);
    return v;
}

struct counted_str {
    uint16_t length, maximum;
    uint32_t buffer;
};
inline void put_counted(uint32_t va, uint16_t length, uint16_t maximum, uint32_t buffer)
{
    sg_wr16(va, length);
    sg_wr16(va + 2, maximum);
    sg_wr32(va + 4, buffer);
}
inline counted_str get_counted(uint32_t va) { return {rd16(va), rd16(va + 2), sg_rd32(va + 4)}; }

// Writes a file into the working folder.
inline void write_file(const std::string &name, const std::string &data)
{
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

// A program's path found in PATH (the name itself when not found).
inline std::string tool_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        end = end == std::string::npos ? dirs.size() : end;
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return name;
}

// Standard output of an outside program that must succeed.
inline std::string tool_output(std::vector<std::string> argv)
{
    std::string out, err;
    argv[0] = tool_path(argv[0]);
    const int status = program_run_all(argv, {}, &out, &err, 60000);
    EXPECT_EQ(status, 0) << argv[0] << ": " << err;
    return out;
}

inline std::string to_hex(const std::string &bytes)
{
    std::string h;
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

inline std::string from_hex(const std::string &hex)
{
    std::string b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b += (char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
    return b;
}

// The kernel log so far ("xbox_kernel.log" in the working folder).
inline std::string kernel_log_text(void)
{
    std::string log;
    FILE *f = fopen("xbox_kernel.log", "r");
    EXPECT_NE(f, nullptr);
    if (!f)
        return log;
    char line[512];
    while (fgets(line, sizeof line, f))
        log += line;
    fclose(f);
    return log;
}
