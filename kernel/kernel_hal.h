// HAL and system services: clocks and counters, the processor stall, port I/O
// and the processor identification for translated code, bug checks, the
// return to firmware, the PCI, SMBus and system-controller queries, the video
// output (AV) exports that hand the guest framebuffer to the host window, the
// non-volatile settings answered from the host's time zone, image sections,
// the debugger exports and the network PHY (kernel_hal.cpp, kernel_av.cpp).
//
// The performance counter is the host's monotonic clock in 100 ns ticks
// (10 MHz); the time stamp counter counts at the console's 733,333,333 Hz
// from its first read; the system time is the host's wall clock in the
// console's units (100 ns since 1601).
#pragma once
#include "guest/recomp.h"
#include <cstdint>

// Called when the title returns to firmware or launches another image.
typedef void (*xbox_launch_handler)(const char *path, void *launch_page);

void xbox_SetLaunchHandler(xbox_launch_handler handler);
xbox_launch_handler xbox_GetLaunchHandler(void);

// ---- Called by translated code (IN, OUT, RDTSC, CPUID) ----------------------------------------

// xbox_PortIn, xbox_PortOut and xbox_ReadTimeStampCounter, which translated
// code calls, are declared with the rest of its contract in guest/recomp.h.
// IN: port 0x80C0 reads 0x20 while the vertical-blank count is odd, else 0
// (before the first vertical blank successive reads alternate 0x20, 0); every
// other port reads 0. OUT is ignored (the first OUT to a port is logged). The
// time stamp counter ticks at 733,333,333 Hz from the first call.
// The processor identification: out = eax, ebx, ecx, edx. The second argument is not read.
void xbox_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

// ---- Host-side values -------------------------------------------------------------------------

enum : uint32_t {
    TSC_HZ = 733333333u,
    PERF_COUNTER_HZ = 10000000u,
};
inline constexpr uint64_t k_filetime_unix_epoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601

// The AV pack: RECOMP_AV_PACK, read at first use and kept once non-zero
// (unset or empty: 4; starting with "V" or "v": 5; else its number in any C base).
uint32_t xbox_AvPack(void);
// The host-side kernel version record (1, 0, 5849, 1 at start).
void xbox_kernel_set_version(uint16_t major, uint16_t minor, uint16_t build, uint16_t qfe);
void xbox_kernel_get_version(uint16_t out[4]);
// The display mode word last set by AvSetDisplayMode or TV-encoder option 2.
uint32_t xbox_AvDisplayMode(void);
// The GPU front end's record of the framebuffer the display shows, which
// AvSetDisplayMode keeps: registered at start by the front end. While none is
// registered nothing is kept, and a zero pitch is taken as it is.
void xbox_AvSetDisplayRecord(void (*set)(uint32_t guest_address, uint32_t pitch), uint32_t (*get)(uint32_t *pitch));

// The host performance counter and its frequency.
uint64_t kernel_perf_counter(void);
uint64_t kernel_perf_frequency(void);
// Counter ticks at freq Hz as a count at rate Hz, whole seconds and the
// remainder converted apart so that nothing overflows.
uint64_t kernel_ticks_convert(uint64_t ticks, uint64_t freq, uint64_t rate);
// The host's wall clock now, in 100 ns units since 1601.
uint64_t kernel_host_system_time(void);

// ---- Time zone --------------------------------------------------------------------------------

// The console's time-zone settings: biases in minutes (UTC = local time +
// bias, + daylight bias during daylight time), the two change dates as
// month, week of the month (1..4, 5 = the last), day of the week (0 =
// Sunday) and hour of local time before the change (all 0 without daylight
// time), and the first four characters of the zone's abbreviations.
struct kernel_time_zone {
    int32_t bias;
    int32_t standard_bias;
    int32_t daylight_bias;
    uint8_t standard_date[4];
    uint8_t daylight_date[4];
    char standard_name[4];
    char daylight_name[4];
};
// Works the settings out from the host's zone data (TZ or the system zone)
// for the given calendar year, by finding that year's changes between
// standard and daylight time. Without daylight time both dates are zero, the
// daylight bias is 0 and the daylight name is the standard name.
void kernel_time_zone_for_year(int year, kernel_time_zone *out);
// The cache the non-volatile settings answer from: filled once, for the
// current year, at the first use.
const kernel_time_zone *kernel_time_zone_cached(void);
// The 96-byte non-volatile settings block of index 0xFF.
enum : uint32_t { NV_SETTINGS_BLOCK = 96 };
void kernel_nv_settings_block(const kernel_time_zone *tz, uint8_t out[NV_SETTINGS_BLOCK]);

// The adapters of these exports are declared in kernel_adapters.h.
