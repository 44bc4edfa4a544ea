// SHA-256 of a 64 MiB file through the hash module (the check of the user's
// game files), with `openssl dgst -sha256` on the same file in the same
// iteration as the reference. The tool's process start-up is not part of the
// reference: each iteration also runs it on an empty file and takes that time
// off. Counters: module_ms, openssl_ms (hashing only), openssl_startup_ms and
// ratio = module / openssl, which should be at most 1; both digests must agree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_pair.h"
#include "platform/plat_hash.h"

extern char **environ;

namespace {

constexpr size_t k_bytes = 64u << 20;
char s_path[] = "/tmp/bench_hash_XXXXXX";
char s_empty[] = "/tmp/bench_hash_empty_XXXXXX";
int s_made;

void remove_file(void)
{
    unlink(s_path);
    unlink(s_empty);
}

// The 64 MiB of random bytes, written once per run.
bool data_file(void)
{
    if (s_made)
        return s_made > 0;
    s_made = -1;
    const int fd = mkstemp(s_path);
    if (fd < 0)
        return false;
    const int empty = mkstemp(s_empty);
    atexit(remove_file);
    if (empty < 0) {
        close(fd);
        return false;
    }
    close(empty);
    std::mt19937_64 rng(64);
    std::string piece(1u << 20, 0);
    for (size_t done = 0; done < k_bytes; done += piece.size()) {
        for (size_t k = 0; k < piece.size(); k += 8) {
            const uint64_t v = rng();
            memcpy(&piece[k], &v, 8);
        }
        if (write(fd, piece.data(), piece.size()) != (ssize_t)piece.size()) {
            close(fd);
            return false;
        }
    }
    close(fd);
    s_made = 1;
    return true;
}

// The digest that `openssl dgst -sha256 -r` prints for the file ("" on failure).
std::string openssl_digest(char *path)
{
    int out[2];
    if (pipe(out) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char a0[] = "openssl", a1[] = "dgst", a2[] = "-sha256", a3[] = "-r";
    char *argv[] = {a0, a1, a2, a3, path, nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    close(out[0]);
    int status = 1;
    if (rc == 0)
        waitpid(pid, &status, 0);
    return status == 0 ? text.substr(0, 64) : "";
}

} // namespace

static void BM_Sha256File64MiB(benchmark::State &state)
{
    if (!data_file()) {
        state.SkipWithError("cannot write the 64 MiB data file in /tmp");
        return;
    }
    double module_s = 0, openssl_s = 0, startup_s = 0;
    for (auto _ : state) {
        char hex[65];
        auto t0 = std::chrono::steady_clock::now();
        const int ok = plat_sha256_file(s_path, hex);
        const double m = bench_seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const std::string reference = openssl_digest(s_path);
        openssl_s += bench_seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const std::string none = openssl_digest(s_empty);
        startup_s += bench_seconds_since(t0);
        module_s += m;
        state.SetIterationTime(m);
        if (!ok || reference != hex || none.empty()) {
            state.SkipWithError("the digests differ (or one failed)");
            return;
        }
    }
    const double n = (double)state.iterations();
    state.SetBytesProcessed((int64_t)(state.iterations() * k_bytes));
    state.counters["module_ms"] = module_s / n * 1e3;
    state.counters["openssl_ms"] = (openssl_s - startup_s) / n * 1e3;
    state.counters["openssl_startup_ms"] = startup_s / n * 1e3;
    state.counters["ratio"] = module_s / (openssl_s - startup_s);
}

BENCHMARK(BM_Sha256File64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
