// Diagnostics for bringing a title up, each switched on by an environment
// variable and silent otherwise (the watchdog, which reads every subsystem,
// is start-up's: startup/watchdog.h):
// - the memory watch (RECOMP_WATCH): traps writes to one guest word, also one
//   found at the end of a pointer chain, and reports each change with the
//   writer's guest return addresses;
// - the peek list (RECOMP_PEEK): guest words printed on request;
// - trace and profile entry points for translations built with tracing
//   (RECOMP_TRACE_BUDGET, RECOMP_TRACE_ARGS, RECOMP_TRACE_DEREF,
//   RECOMP_TRACE_PROFILE).
// A diagnostic never crashes the process it diagnoses: every guest word it
// reads is checked against the host's protection first.
//
// Watch and peek items: any number of "[" (the depth), an address (a C number
// in any base), any number of "]", and optionally "+" and an offset; e.g.
// "[[0x123450]]+8" follows two pointers from 0x123450 and watches the word 8
// bytes past the end of the chain.
#pragma once
#include <cstdint>

// Called at the end of the address-space layout.
void xbox_WatchInit(void);
// The guest address the watch is armed at, or 0.
uint32_t xbox_WatchArmedVa(void);

// Prints the peek list with the tag ("peek" for null).
void xbox_PeekSample(const char *tag);

// A watch or peek item.
struct recomp_watch_item {
    uint32_t start;
    uint32_t depth;
    uint32_t offset;
};
// Parses one item at text; *end gets the first character after it. 1 when an
// address was found.
int recomp_watch_parse(const char *text, const char **end, recomp_watch_item *item);
// Whether the 4-byte guest range at va lies in a mapped window and can be read now.
int recomp_peek_readable(uint32_t va);

// Entry points for instrumented translations.
void recomp_trace_enter(const char *name, uint32_t guest_address);
void recomp_trace_exit(const char *name, uint32_t guest_address);
void recomp_trace_esp(const char *name, const char *place);
// The profile report (also an end-of-run report of plat_proc_exit while profiling).
void recomp_profile_report(void);
