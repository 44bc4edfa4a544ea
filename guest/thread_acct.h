// Thread accounting: named host threads with their CPU, object-wait and sleep
// time, reported once a second when RECOMP_THREAD_LOG starts with "1".
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    THREAD_ACCT_WAIT = 0,    // kinds of xbox_ThreadAcctAdd
    THREAD_ACCT_SLEEP = 1,
    THREAD_ACCT_SLOTS = 64,  // threads tracked at most
    THREAD_ACCT_NAME_CAP = 32,
    THREAD_ACCT_LINE_CAP = 1536,
};

// 1 when accounting is on, 0 when off; decided once per process, and starts
// the reporter thread when on.
int xbox_ThreadAcctInit(void);
// Names the calling thread (at most 31 characters kept).
void xbox_ThreadAcctName(const char *name);
// Adds ns to the calling thread's object-wait (kind 0) or sleep (kind 1)
// total; other kinds only claim its slot.
void xbox_ThreadAcctAdd(uint32_t kind, uint64_t ns);
// The calling thread's name, or "unnamed" when it has no slot.
const char *xbox_ThreadAcctSelfName(void);
// Counts one kick-off acknowledge that waited ns.
void xbox_ThreadAcctKick(uint64_t ns);
// Optional host hook, called first by xbox_ThreadAcctName.
extern void (*g_xbox_thread_named)(const char *name);

// Builds one report line (no newline) into line[THREAD_ACCT_LINE_CAP] from the
// changes since the previous report, over real_ns of real time. Returns its length.
size_t xbox_ThreadAcctReportLine(char *line, uint64_t real_ns);
