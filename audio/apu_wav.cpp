/*
 * Records stereo 16-bit samples into a WAV file whose header is refreshed about once per second of
 * audio. Opening sets a frame limit; writing counts towards it and closes the file on reaching it.
 * One mutex guards the file and its counters, and the functions ending in _locked expect it to be
 * held. The first successful open also installs exit and signal hooks that finish the file. While
 * a file is open, s_written stays below s_limit, which the unsigned subtractions depend on.
 */
#include "audio/apu_wav.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "platform/plat_proc.h"

namespace {

constexpr uint32_t RATE = 48000;
constexpr int PIECE = 1024;          // frames per write call
constexpr uint32_t HEADER_BYTES = 44;

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
FILE *s_file;
uint64_t s_written;                  // stereo frames
uint64_t s_limit;                    // the cap, or the format's limit
uint64_t s_next_refresh;
int s_capped;
int s_hooks;

// ---- File -----------------------------------------------------------------------------------

void put_u32(uint8_t *p, uint32_t v)
{
    // Written byte by byte, so the file is little-endian on any host.
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

void put_u16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }

void header(uint8_t h[HEADER_BYTES], uint64_t frames)
{
    const uint64_t bytes = frames * 4;
    // The cap leaves room for the 36 added to the RIFF size, which would otherwise wrap past 32
    // bits. One second is 48000 x 4 = 192000 data bytes and a RIFF size of 192036.
    const uint32_t data = bytes < 0xFFFFFFD3u ? (uint32_t)bytes : 0xFFFFFFD3u;
    memcpy(h, "RIFF", 4);
    put_u32(h + 4, data + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 2);
    put_u32(h + 24, RATE);
    put_u32(h + 28, RATE * 4);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, data);
}

// The position must return to the end, or the next samples would overwrite the start of the file.
// After the flush, a killed process leaves a header that covers the audio up to this point.
void rewrite_header_locked(void)
{
    uint8_t h[HEADER_BYTES];
    header(h, s_written);
    fseeko(s_file, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, s_file);
    fseeko(s_file, 0, SEEK_END);
    fflush(s_file);
}

// Does nothing without a file, so the limit, an explicit close, a signal and process exit can each
// call it in any order.
void finish_locked(void)
{
    if (!s_file)
        return;
    rewrite_header_locked();
    fclose(s_file);
    s_file = nullptr;
    fprintf(stderr, "[AUDIO-WAV] closed: %llu samples (%.2f s)\n", (unsigned long long)s_written,
            (double)s_written / RATE);
}

// ---- Signals --------------------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP are taken by one thread that waits for them with
// sigwait. The handler only hands the signal on to that thread (pthread_kill
// is async-signal-safe); the thread finishes the file, puts the signal's
// previous action back and raises it again. Signals the process ignored are
// left ignored.

const int k_signals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t s_sigset;
pthread_t s_sig_thread;
struct sigaction s_prev[3];

int sig_slot(int sig)
{
    for (int i = 0; i < 3; i++)
        if (k_signals[i] == sig)
            return i;
    return -1;
}

void forward(int sig) { pthread_kill(s_sig_thread, sig); }

// Closing takes a mutex and uses stdio, neither of which is allowed in a signal handler, hence
// this thread. The signals stay blocked here, so a forwarded one waits for sigwait instead of
// running the handler again.
void *signal_thread(void *)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&s_sigset, &sig) != 0)
            continue;
        wav_ctrl(sig);
        const int i = sig_slot(sig);
        if (i < 0)
            continue;
        // The previous action must be back before the signal is unblocked and raised, or raise
        // would only run forward() again.
        sigaction(sig, &s_prev[i], nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        // A previous handler that returned: keep waiting for the other signals.
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
    }
    return nullptr;
}

// The thread is created before any handler is installed because forward() needs its id. Without a
// thread, the signals keep their existing actions.
void install_signals(void)
{
    sigemptyset(&s_sigset);
    for (int sig : k_signals)
        sigaddset(&s_sigset, sig);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &s_sigset, &old);  // the thread starts with them blocked
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int made = pthread_create(&s_sig_thread, &attr, signal_thread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!made) {
        fprintf(stderr, "[AUDIO-WAV] no signal thread: a signal leaves the file unfinished\n");
        return;
    }
    for (int i = 0; i < 3; i++) {
        struct sigaction prev;
        if (sigaction(k_signals[i], nullptr, &prev) != 0 || prev.sa_handler == SIG_IGN)
            continue;
        // Saved before the handler goes in, since the signal thread may need it right after.
        s_prev[i] = prev;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = forward;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(k_signals[i], &sa, nullptr);
    }
}

void exit_report(void) { wav_atexit(); }

} // namespace

int apu_wav_open(const char *path, double seconds)
{
    if (!path || !path[0])
        return 0;
    pthread_mutex_lock(&s_lock);
    if (s_file) {
        pthread_mutex_unlock(&s_lock);
        return 0;
    }
    s_file = fopen(path, "wb");
    if (!s_file) {
        pthread_mutex_unlock(&s_lock);
        fprintf(stderr, "[AUDIO-WAV] cannot open %s: %s\n", path, strerror(errno));
        return 0;
    }
    s_written = 0;
    s_capped = seconds > 0;
    s_limit = APU_WAV_MAX_FRAMES;
    if (s_capped) {
        // Rounds to the nearest frame, with a minimum of 1: 0.5 s gives 24000, and 0.00001 s
        // rounds to 0 and becomes 1.
        const double cap = floor(RATE * seconds + 0.5);
        if (cap < (double)APU_WAV_MAX_FRAMES)
            s_limit = cap >= 1 ? (uint64_t)cap : 1;
    }
    s_next_refresh = RATE;
    uint8_t h[HEADER_BYTES];
    header(h, 0);
    fwrite(h, 1, sizeof h, s_file);
    fflush(s_file);
    fprintf(stderr, "[AUDIO-WAV] writing %s (48000 Hz s16 stereo%s)\n", path, s_capped ? ", capped" : "");
    const int first = !s_hooks;
    s_hooks = 1;
    pthread_mutex_unlock(&s_lock);
    if (first) {
        // Both exit paths may run; the later one finds no file and does nothing.
        atexit(wav_atexit);
        plat_proc_add_exit_report("WAV dump", exit_report);
        install_signals();
    }
    return 1;
}

// Each piece is cut to the frames left before the limit, and samples beyond it are dropped. With
// 1500 frames left and count 2000, it writes 1024, then 476, closes the file and discards 500.
void apu_wav_write(const int16_t *frames, int count)
{
    if (!frames || count < 1)
        return;
    pthread_mutex_lock(&s_lock);
    while (s_file && count > 0) {
        uint64_t n = count < PIECE ? (uint64_t)count : PIECE;
        if (n > s_limit - s_written)
            n = s_limit - s_written;
        fwrite(frames, 4, (size_t)n, s_file);
        s_written += n;
        frames += 2 * n;
        count -= (int)n;
        if (s_written >= s_limit) {
            if (!s_capped)
                fprintf(stderr, "[AUDIO-WAV] the file holds all a WAV header can describe (%llu samples); it ends here\n",
                        (unsigned long long)s_written);
            finish_locked();
        } else if (s_written >= s_next_refresh) {
            rewrite_header_locked();
            while (s_next_refresh <= s_written)
                s_next_refresh += RATE;
        }
    }
    pthread_mutex_unlock(&s_lock);
}

void apu_wav_close(void)
{
    pthread_mutex_lock(&s_lock);
    finish_locked();
    pthread_mutex_unlock(&s_lock);
}

// Retries about once per millisecond: ms = 2 makes three attempts with two sleeps, then returns 0.
// Values above 0x7FFFFFFF count as 0, a single attempt. A return of 1 means the lock was obtained,
// whether or not a file was open.
int apu_wav_close_nowait(uint32_t ms)
{
    if (ms > 0x7FFFFFFFu)
        ms = 0;
    for (uint32_t waited = 0; pthread_mutex_trylock(&s_lock) != 0; waited++) {
        if (waited >= ms)
            return 0;
        const timespec step = {0, 1000000};
        nanosleep(&step, nullptr);
    }
    finish_locked();
    pthread_mutex_unlock(&s_lock);
    return 1;
}

int apu_wav_is_open(void)
{
    pthread_mutex_lock(&s_lock);
    const int open = s_file != nullptr;
    pthread_mutex_unlock(&s_lock);
    return open;
}

// At exit other threads may still run and hold the lock: a bounded wait.
void wav_atexit(void) { apu_wav_close_nowait(PLAT_PROC_REPORT_MS / 2); }

// Called on the signal thread, where waiting for the lock is allowed.
int wav_ctrl(int)
{
    apu_wav_close();
    return 0;
}

int apu_wav_skip(uint64_t frames)
{
    pthread_mutex_lock(&s_lock);
    const int open = s_file != nullptr;
    if (open && frames) {
        // Stops one frame short of the limit, so the file stays open with room for a sample: with
        // limit 48000 and 47000 written, a skip of 5000 becomes 999.
        if (frames > s_limit - s_written - 1)
            frames = s_limit - s_written - 1;
        fseeko(s_file, (off_t)(frames * 4), SEEK_END);
        s_written += frames;
        while (s_next_refresh <= s_written)
            s_next_refresh += RATE;
    }
    pthread_mutex_unlock(&s_lock);
    return open;
}
