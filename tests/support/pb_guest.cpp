/*
 * Records what the push-buffer walker emits into one mutex-guarded list, since the walker may run
 * on another thread than the test. A test starts the guest, writes words into contiguous memory,
 * installs the sink and reads the triples back. Runs are flattened word by word, so a walk can be
 * compared however it was batched.
 */
#include "support/pb_guest.h"

#include <cstring>
#include <mutex>

#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_scan.h"
#include "support/guest_world.h"

namespace {
int flip_held(void) { return 1; }

std::mutex s_lock;
std::vector<pb_triple> s_triples;
uint32_t s_run_words;
pb_sink_options s_opt;

void add(uint32_t subch, uint32_t method, uint32_t data)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_triples.push_back({subch, method, data});
}

void sink_method(uint32_t subch, uint32_t method, uint32_t data)
{
    add(subch, method, data);
    // Called after add has released the lock, so the hook may itself read or clear the recording.
    if (s_opt.after_method)
        s_opt.after_method({subch, method, data});
}

int sink_data_run(uint32_t subch, uint32_t method, const uint32_t *words, uint32_t n)
{
    // Declining before the first add keeps refused words out of the recording.
    if (!s_opt.accept_runs)
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        add(subch, method, words[i]);
    s_run_words += n;
    return 1;
}

int sink_vsh_run(uint32_t subch, uint32_t method, int increasing, const uint32_t *words, uint32_t n)
{
    if (!s_opt.accept_runs)
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        add(subch, increasing ? method + 4 * i : method, words[i]);
    s_run_words += n;
    return 1;
}

uint32_t sink_reg_run(uint32_t subch, uint32_t method, const uint32_t *words, uint32_t n)
{
    if (!s_opt.accept_runs)
        return 0;
    // Takes a prefix: 10 words with reg_run_take 4 record 4 and return 4; a limit of 0 takes none.
    const uint32_t k = n < s_opt.reg_run_take ? n : s_opt.reg_run_take;
    for (uint32_t i = 0; i < k; ++i)
        add(subch, method + 4 * i, words[i]);
    s_run_words += k;
    return k;
}
} // namespace

int pb_guest_start(bool quiet_exec, std::string *log)
{
    xbox_nv2a_services svc = {};
    if (quiet_exec) {
        svc.flip_poll = flip_held;
        svc.flip_is_held = flip_held;
        xbox_Nv2aSetServices(&svc);
    } else {
        xbox_Nv2aSetServices(nullptr);
    }
    // The services go in first, so a held flip is already set when the world comes up.
    return guest_world_start(log);
}

void pb_guest_stop(void)
{
    guest_world_stop();
    xbox_Nv2aSetServices(nullptr);
}

void pb_guest_write_words(uint32_t offset, const std::vector<uint32_t> &words)
{
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!words.empty())
        memcpy(guest_world_host(XBOX_CONTIG_VA + offset), words.data(), 4 * words.size());
}

void pb_guest_write(const pb_builder &b) { pb_guest_write_words(b.base, b.words); }

volatile uint32_t *pb_guest_reg(uint32_t offset) { return (volatile uint32_t *)guest_world_host(XBOX_NV2A_VA + offset); }

void pb_sink_record(const pb_sink_options &options)
{
    // The options and an empty list must be in place before the sink goes in, because its
    // callbacks use both.
    s_opt = options;
    pb_sink_clear();
    nv2a_pb_sink sink = {sink_method, sink_data_run, sink_vsh_run, sink_reg_run, nullptr, nullptr, nullptr};
    nv2a_pb_scan_set_sink(&sink);
}

void pb_sink_restore(void) { nv2a_pb_scan_set_sink(nullptr); }

std::vector<pb_triple> pb_sink_triples(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_triples;
}

uint32_t pb_sink_run_words(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_run_words;
}

void pb_sink_clear(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_triples.clear();
    s_run_words = 0;
}
