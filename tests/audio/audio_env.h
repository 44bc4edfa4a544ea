// Helpers of the audio output's tests: the settings they change, waiting for
// a condition that another thread brings about, and the process's threads.
#pragma once
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

// Removes every setting of the audio output and of SDL's test drivers.
inline void audio_env_clear(void)
{
    for (const char *n : {"RECOMP_AUDIO_BUF_SAMPLES", "RECOMP_AUDIO_BUF_COUNT", "RECOMP_HEADLESS",
                          "RECOMP_AUDIO_STALL_TEST", "RECOMP_AUDIO_RECOVER", "SDL_AUDIODRIVER", "SDL_DISKAUDIODELAY",
                          "SDL_DISKAUDIOFILE", "RECOMP_AUDIO_WAV", "RECOMP_AUDIO_WAV_SECS",
                          "RECOMP_AUDIO_HOST", "RECOMP_APU_TRACE"})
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

// How many times needle stands in log.
inline size_t audio_count_of(const std::string &log, const char *needle)
{
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        n++;
    return n;
}

// Threads of this process whose name begins with prefix.
inline int threads_named_from(const std::string &prefix)
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        n += name.rfind(prefix, 0) == 0;
    }
    closedir(d);
    return n;
}
