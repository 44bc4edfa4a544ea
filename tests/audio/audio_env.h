// Helpers of the audio output's tests: the settings they change, and waiting
// for a condition that another thread brings about.
#pragma once
#include <chrono>
#include <cstdlib>
#include <thread>

// Removes every setting of the audio output and of SDL's test drivers.
inline void audio_env_clear(void)
{
    for (const char *n : {"RECOMP_AUDIO_BUF_SAMPLES", "RECOMP_AUDIO_BUF_COUNT", "RECOMP_HEADLESS",
                          "RECOMP_AUDIO_STALL_TEST", "RECOMP_AUDIO_RECOVER", "SDL_AUDIODRIVER", "SDL_DISKAUDIODELAY",
                          "SDL_DISKAUDIOFILE", "RECOMP_AUDIO_WAV", "RECOMP_AUDIO_WAV_SECS"})
        unsetenv(n);
}

// Polls done every 5 ms for at most ms milliseconds; its last answer.
template <typename F> bool audio_wait_for(F done, int ms)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}
