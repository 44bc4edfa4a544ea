// The memory watch and the other views of the watched page: a guest store to
// the watched word through a RAM mirror, or through the tiled alias of the
// contiguous window, is stepped and reported by the watched guest address,
// like a store through the first view. Each case arms its own watch at the
// layout's end in a forked child (one watch per process), with standard error
// in a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "guest/recomp.h"
#include "guest/recomp_diag.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "platform/plat_vmem.h"
#include "support/fork_child.h"
#include "support/guest_world.h"
#include "support/xbe_tool.h"

namespace {

enum view_kind { FIRST_MIRROR, LAST_MIRROR, TILED, SAME_VIEW };

struct view_case {
    const char *what;
    uint32_t watched;
    view_kind via;
};

const view_case *s_case;
std::string s_log_path;

// The guest address through which the case writes, 0 when that view is not mapped.
uint32_t view_address(const view_case &c)
{
    const uint64_t map = xbox_GetMappedSize();
    switch (c.via) {
    case SAME_VIEW:
        return c.watched;
    case TILED:
        return c.watched - XBOX_CONTIG_VA + XBOX_TILED_VA;
    case FIRST_MIRROR:
    case LAST_MIRROR:
        for (int i = 0; i < XBOX_MIRROR_COUNT; ++i) {
            const int k = c.via == FIRST_MIRROR ? 1 + i : XBOX_MIRROR_COUNT - i;
            const uint64_t va = (uint64_t)k * map + c.watched;
            if (va < 0x100000000ull && va - c.watched >= map && va < XBOX_TILED_VA &&
                !(va >= XBOX_CONTIG_VA && va < (uint64_t)XBOX_CONTIG_VA + XBOX_CONTIG_SIZE) &&
                plat_vmem_readable(guest_world_host((uint32_t)va), 4))
                return (uint32_t)va;
        }
        return 0;
    }
    return 0;
}

void view_child(void)
{
    const int fd = open(s_log_path.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 2);
    close(fd);
    char watch[16];
    snprintf(watch, sizeof watch, "0x%X", s_case->watched);
    setenv("RECOMP_WATCH", watch, 1);
    if (plat_fault_install() != 1 || guest_world_start() != 1)
        _exit(10);
    if (xbox_WatchArmedVa() != s_case->watched)
        _exit(11);
    const uint32_t via = view_address(*s_case);
    if (!via)
        _exit(12);
    if (plat_vmem_query_host(guest_world_host(via)) != PLAT_PROT_READ)
        _exit(13);  // every view of the page is restricted
    fprintf(stderr, "via %08X\n", via);
    fflush(stderr);
    g_regs.esp = 0;
    volatile uint32_t *w = (volatile uint32_t *)guest_world_host(via);
    *w = 0x600DF00D;                                       // reported
    *w = 0x600DF00D;                                       // the same value: no report
    *(volatile uint32_t *)guest_world_host(via + 4) = 7;  // another word of the page: no report
    if (guest_world_rd32(s_case->watched) != 0x600DF00D || guest_world_rd32(s_case->watched + 4) != 7)
        _exit(14);
    if (plat_vmem_query_host(guest_world_host(s_case->watched)) != PLAT_PROT_READ)
        _exit(15);  // trapped again
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(DiagWatchViews, StoresThroughEveryViewAreSteppedAndReportedByTheWatchedAddress)
{
    const view_case cases[] = {
        {"RAM word, written through RAM", 0x16008, SAME_VIEW},
        {"RAM word, written through the first mirror", 0x16008, FIRST_MIRROR},
        {"RAM word, written through the last mirror", 0x15FF0, LAST_MIRROR},
        {"contiguous word, written through the contiguous window", 0x80123008, SAME_VIEW},
        {"contiguous word, written through the tiled alias", 0x80123008, TILED},
    };
    for (const view_case &c : cases) {
        SCOPED_TRACE(c.what);
        char tmpl[] = "/tmp/diag_views_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        s_log_path = tmpl;
        s_case = &c;
        const int status = fork_child_run(view_child);
        const std::vector<uint8_t> b = xbe_read_file(tmpl);
        unlink(tmpl);
        const std::string log(b.begin(), b.end());
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                       << log;
        ASSERT_EQ(0, WEXITSTATUS(status)) << log;
        char line[80];
        snprintf(line, sizeof line, "[WATCH] [%08X] 00000000 -> 600DF00D  (esp=00000000)\n", c.watched);
        EXPECT_NE(std::string::npos, log.find(line)) << log;
        EXPECT_EQ(1, count(log, "[WATCH]")) << log;
    }
}

} // namespace
