/*
 * Plays 48 kHz stereo 16-bit sound by pushing frames into an SDL device queue. xa2_init opens the
 * device, xa2_submit_samples fills the queue, and the amount still queued yields the fill level,
 * the underruns and the samples played. When a device stops consuming, xa2_recover has a helper
 * thread open another one, whose id is handed over through an atomic and adopted at the next
 * submit or queue query. An idle silent device can be closed by xa2_hold and is reopened by those
 * same two calls. Device state is otherwise kept in plain statics without locks.
 */
#include "audio/apu_sdl2.h"

#include "audio/apu_host_stats.h"

#include <SDL2/SDL.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int RATE = 48000;
constexpr int UNDERRUN_LOG_MS = 1000;

int s_buf_samples = 512;
int s_buf_count = 4;
// Kept after opening, so that xa2_release and the recovery thread ask for the same format.
SDL_AudioSpec s_want;
SDL_AudioDeviceID s_dev;
int s_active;
// Set only when xa2_init started SDL audio itself; shutdown then leaves alone a subsystem that was
// already running.
int s_started_subsystem;
int s_process_ending;  // the process ends after the next shutdown: nothing is closed
int s_held;            // the silent device is closed until the release
int s_periods;
uint64_t s_queued_total;
uint32_t s_underruns;
// Set while the queue is known to be empty, so one dry spell counts as one underrun however often
// it is polled.
int s_dry;
uint64_t s_last_underrun_log;
int s_underrun_logged;
uint32_t s_reports;
// Nonzero while a recovery thread is at work, which limits recovery to one at a time.
SDL_atomic_t s_recovering;
// Id of a device ready to be taken over, 0 for none.
SDL_atomic_t s_replacement;
int s_stall_read;
uint64_t s_stall_ms;      // 0: off
uint64_t s_stall_start;
int s_stall_done;
int s_recover_setting = -1;  // -1 unread

uint64_t now_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Unset or empty gives the default, and the rest is clamped. For the buffer count, "20" becomes 8,
// and text that is not a number parses as 0 and becomes 2.
int setting(const char *name, int def, int lo, int hi)
{
    const char *v = getenv(name);
    if (!v || !v[0])
        return def;
    long n = strtol(v, nullptr, 10);
    if (n < lo)
        n = lo;
    if (n > hi)
        n = hi;
    return (int)n;
}

const char *driver_name(void)
{
    const char *d = SDL_GetCurrentAudioDriver();
    return d ? d : "?";
}

// The frame thread takes a replacement device over at its next call.
void take_over(void)
{
    // Fetches the id and clears the slot in one atomic step, so a replacement is taken once.
    const int next = SDL_AtomicSet(&s_replacement, 0);
    if (!next)
        return;
    fprintf(stderr, "[SDL2] audio: now on the new device %u (the stalled %u left alone)\n", (unsigned)next,
            (unsigned)s_dev);
    s_dev = (SDL_AudioDeviceID)next;
    s_dry = 0;
}

int recover_thread(void *)
{
    const uint64_t t0 = SDL_GetTicks64();
    SDL_AudioSpec have;
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &s_want, &have, 0);
    if (dev) {
        SDL_PauseAudioDevice(dev, 0);
        fprintf(stderr, "[SDL2] audio: new device %u open in %llu ms (%d-sample buffers)\n", (unsigned)dev,
                (unsigned long long)(SDL_GetTicks64() - t0), have.samples ? (int)have.samples : s_buf_samples);
        // Published only after playback was started, so whoever takes the id gets a running
        // device.
        SDL_AtomicSet(&s_replacement, (int)dev);
    } else {
        fprintf(stderr, "[SDL2] audio: opening a new device failed: %s\n", SDL_GetError());
    }
    // Cleared after the id is stored: the next recovery cannot begin before this one's result is
    // visible.
    SDL_AtomicSet(&s_recovering, 0);
    return 0;
}

} // namespace

int xa2_init(void)
{
    if (s_active && s_dev)
        return 1;
    s_buf_samples = setting("RECOMP_AUDIO_BUF_SAMPLES", 512, 128, 4096);
    s_buf_count = setting("RECOMP_AUDIO_BUF_COUNT", 4, 2, 8);
    // Keeps SDL from installing its own handlers for interrupt and termination signals; it has to
    // be set before the subsystem starts.
    SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "1");
    const char *headless = getenv("RECOMP_HEADLESS");
    // Headless runs default to the silent driver. A hint rather than the
    // environment, which other threads may be reading meanwhile; a driver set
    // in the environment still wins, and the hint goes once SDL has chosen.
    const int silent_default = headless && headless[0] && headless[0] != '0';
    if (!SDL_WasInit(SDL_INIT_AUDIO)) {
        if (silent_default)
            SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
        const int r = SDL_InitSubSystem(SDL_INIT_AUDIO);
        if (silent_default)
            SDL_ResetHint(SDL_HINT_AUDIODRIVER);
        if (r != 0) {
            fprintf(stderr, "[SDL2] audio init failed: %s\n", SDL_GetError());
            return 0;
        }
        s_started_subsystem = 1;
    }
    SDL_zero(s_want);
    s_want.freq = RATE;
    s_want.format = AUDIO_S16LSB;
    s_want.channels = 2;
    s_want.samples = (Uint16)s_buf_samples;
    // A null callback puts the device in queue mode, which SDL_QueueAudio requires.
    s_want.callback = nullptr;
    SDL_AudioSpec have;
    // The 0 permits no format changes, so SDL converts where the hardware differs and the data
    // queued here keeps one layout.
    s_dev = SDL_OpenAudioDevice(nullptr, 0, &s_want, &have, 0);
    if (!s_dev) {
        fprintf(stderr, "[SDL2] SDL_OpenAudioDevice failed: %s\n", SDL_GetError());
        if (s_started_subsystem) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            s_started_subsystem = 0;
        }
        return 0;
    }
    if (have.samples && have.samples != s_buf_samples) {
        fprintf(stderr, "[SDL2] device buffer is %d samples (asked %d)\n", (int)have.samples, s_buf_samples);
        s_buf_samples = have.samples > 4096 ? 4096 : (int)have.samples;
    }
    // Counters restart with each opening, except s_underruns, which runs on.
    s_periods = 0;
    s_queued_total = 0;
    s_dry = 0;
    // Each opening reads the stall test and the recovery switch afresh.
    s_stall_read = 0;
    s_stall_done = 0;
    s_recover_setting = -1;
    s_active = 1;
    // SDL opens devices paused; nothing would be consumed without this.
    SDL_PauseAudioDevice(s_dev, 0);
    const char *drv = driver_name();
    // The time is count x samples / rate: 4 x 512 frames at 48000 Hz is 42.7 ms. It is only
    // reported; submitting does not enforce it.
    fprintf(stderr,
            "[SDL2] audio initialized: driver %s (%d Hz stereo 16-bit, %d x %d-sample buffers, %.1f ms queued max)%s\n",
            drv, RATE, s_buf_count, s_buf_samples, s_buf_count * 1000.0 * s_buf_samples / RATE,
            SDL_strcmp(drv, "dummy") == 0 ? " [silent: no device output]" : "");
    return 1;
}

void xa2_process_ending(void) { s_process_ending = 1; }

// Returns 1 when the device is closed for the pause and 0 when it is not; queued then tells how
// many frames still wait, if a device is open. s_active stays set, so the output still counts as
// active while held.
int xa2_hold(int *queued)
{
    *queued = 0;
    if (s_held)
        return 1;
    if (!s_active || !s_dev)
        return 0;
    *queued = (int)(SDL_GetQueuedAudioSize(s_dev) / 4);
    if (*queued || SDL_strcmp(driver_name(), "dummy") != 0)
        return 0;
    // The silent driver's thread would wake once a buffer to play nothing: the
    // device goes and comes back at the release, which costs it nothing. A real
    // device stays open (opening one again takes long).
    SDL_CloseAudioDevice(s_dev);
    s_dev = 0;
    s_held = 1;
    return 1;
}

void xa2_release(void)
{
    if (!s_held)
        return;
    s_held = 0;
    SDL_AudioSpec have;
    s_dev = SDL_OpenAudioDevice(nullptr, 0, &s_want, &have, 0);
    if (!s_dev) {
        fprintf(stderr, "[SDL2] SDL_OpenAudioDevice failed: %s\n", SDL_GetError());
        // With the output marked inactive, later submits and queries return 0 until xa2_init
        // succeeds again.
        s_active = 0;
        return;
    }
    SDL_PauseAudioDevice(s_dev, 0);
}

void xa2_shutdown(void)
{
    s_held = 0;
    if (s_dev) {
        // Done even when the process is ending, so sound stops at once although the device is not
        // closed.
        SDL_PauseAudioDevice(s_dev, 1);
        SDL_ClearQueuedAudio(s_dev);
        if (!s_process_ending)
            SDL_CloseAudioDevice(s_dev);
        s_dev = 0;
    }
    if (s_started_subsystem) {
        if (!s_process_ending)
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        s_started_subsystem = 0;
    }
    if (s_active)
        fprintf(stderr, "[SDL2] shut down (%d periods written, %u underruns)\n", s_periods, s_underruns);
    s_active = 0;
    s_process_ending = 0;
}

int xa2_is_active(void) { return s_active; }

int xa2_submit_samples(const int16_t *frames, uint32_t count)
{
    xa2_release();  // sound again: a held device comes back first
    take_over();
    // Checked after the two calls above, since either may change s_dev.
    if (!s_active || !s_dev || count == 0)
        return 0;
    if (!s_stall_read) {
        s_stall_read = 1;
        const char *v = getenv("RECOMP_AUDIO_STALL_TEST");
        // The variable is in seconds. The delay runs from the first submit after an opening, not
        // from the opening itself.
        s_stall_ms = v && v[0] ? (uint64_t)strtoul(v, nullptr, 10) * 1000u : 0;
        s_stall_start = now_ms();
    }
    if (s_stall_ms && !s_stall_done && now_ms() - s_stall_start >= s_stall_ms) {
        s_stall_done = 1;
        fprintf(stderr, "[SDL2] RECOMP_AUDIO_STALL_TEST: the device stops pulling\n");
        SDL_PauseAudioDevice(s_dev, 1);
    }
    const int tracing = apu_host_stats_on();
    // Taken before queueing, so the statistics show how much was left when this block arrived.
    const int before = tracing ? (int)(SDL_GetQueuedAudioSize(s_dev) / 4) : 0;
    // A frame is two 16-bit samples, 4 bytes, so 512 frames are 2048 bytes. SDL copies them, and
    // the caller may reuse its buffer.
    const int ok = SDL_QueueAudio(s_dev, frames, count * 4u) == 0;
    if (ok) {
        s_periods++;
        s_queued_total += count;
    } else {
        fprintf(stderr, "[SDL2] SDL_QueueAudio failed: %s\n", SDL_GetError());
    }
    if (tracing)
        apu_host_stats_submit(before, ok, count, xa2_samples_played(), s_buf_samples, s_underruns);
    return ok;
}

int xa2_queued_samples(void)
{
    xa2_release();
    take_over();
    if (!s_active || !s_dev)
        return 0;
    const Uint32 bytes = SDL_GetQueuedAudioSize(s_dev);
    // An empty queue before the first submit is normal and does not count.
    if (bytes == 0 && s_periods > 0) {
        if (!s_dry) {
            s_dry = 1;
            s_underruns++;
            const uint64_t now = now_ms();
            // Logs at most once a second, while the counter takes in every dry spell.
            if (!s_underrun_logged || now - s_last_underrun_log >= UNDERRUN_LOG_MS) {
                s_underrun_logged = 1;
                s_last_underrun_log = now;
                fprintf(stderr, "[SDL2] underrun x%u\n", s_underruns);
            }
        }
    } else if (bytes) {
        s_dry = 0;
    }
    return (int)(bytes / 4);
}

uint64_t xa2_samples_played(void)
{
    if (!s_active || !s_dev)
        return 0;
    const uint64_t waiting = SDL_GetQueuedAudioSize(s_dev) / 4;
    // What was queued less what still waits: 2048 frames queued with 512 waiting means 1536
    // played. The comparison prevents a wrap below zero.
    return s_queued_total > waiting ? s_queued_total - waiting : 0;
}

int xa2_get_buffer_size(void) { return s_buf_samples; }
int xa2_get_buffer_count(void) { return s_buf_count; }
uint32_t xa2_underruns(void) { return s_underruns; }
// Marks the queue dry in advance, so running empty on purpose is not counted as an underrun. The
// mark goes once xa2_queued_samples sees data waiting.
void xa2_expect_drain(void) { s_dry = 1; }

// Reports the stalled device and starts a replacement without waiting for it. The result is 0 on
// every path; success shows only later, when take_over finds the new id.
int xa2_recover(void *, void *)
{
    if (!s_active || !s_dev)
        return 0;
    if (s_recover_setting < 0) {
        const char *v = getenv("RECOMP_AUDIO_RECOVER");
        // Only a value starting with 0 turns recovery off.
        s_recover_setting = v && v[0] == '0' ? 0 : 1;
    }
    s_reports++;
    const SDL_AudioStatus st = SDL_GetAudioDeviceStatus(s_dev);
    const char *status = st == SDL_AUDIO_PLAYING ? "playing" : st == SDL_AUDIO_PAUSED ? "paused" : "stopped";
    const int busy = SDL_AtomicGet(&s_recovering);
    const char *what = !s_recover_setting ? "left alone (RECOMP_AUDIO_RECOVER=0)"
                       : busy            ? "a new one is still being opened"
                                         : "opening a new one";
    fprintf(stderr, "[SDL2] audio device %u not consuming: SDL says %s, driver %s, %u bytes queued; %s (attempt %u)\n",
            (unsigned)s_dev, status, driver_name(), (unsigned)SDL_GetQueuedAudioSize(s_dev), what, s_reports);
    if (s_recover_setting && !busy) {
        // Must be set before the thread exists: a fast thread could otherwise clear the flag
        // first, and setting it afterwards would block all later recoveries.
        SDL_AtomicSet(&s_recovering, 1);
        SDL_Thread *t = SDL_CreateThread(recover_thread, "audio recover", nullptr);
        if (t)
            SDL_DetachThread(t);
        else
            SDL_AtomicSet(&s_recovering, 0);
    }
    return 0;
}
