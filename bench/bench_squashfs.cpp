// Unpacking zstd SquashFS images with the runtime's reader, against
// unsquashfs with one decompressor (-p 1) on the same image in the same run.
// Two images: a data-heavy one of 256 MiB that mixes what a game image holds
// (incompressible media, text-like data, files of zeros and thousands of
// small files in many folders), and one of 48,000 small files in 1,200
// folders, where the metadata walk dominates. They are made with mksquashfs
// once and kept in /tmp/marlune-sqfs-bench (delete that folder to make them
// again). Every iteration unpacks with both into fresh folders; the removal
// of the previous output and a sync happen outside the timing. Counters:
// ours_ms, unsquashfs_ms, ratio = ours / unsquashfs, and the peak memory of
// one run of each as a process (tools/sqfs_extract against unsquashfs), in MB.
//   ninja -C build bench_squashfs sqfs_extract && build/bench/bench_squashfs
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_pair.h"
#include "bench/bench_program.h"
#include "host/squashfs_import.h"

extern char **environ;

namespace {

const char *const k_dir = "/tmp/marlune-sqfs-bench";

std::string path_in(const char *name) { return std::string(k_dir) + "/" + name; }

// Runs the program and waits for it: its exit code (-1 when it did not run
// or end normally); *peak_kb gets its peak resident memory when asked.
int spawn_wait(std::vector<std::string> argv, long *peak_kb = nullptr)
{
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int st = 0;
    struct rusage use = {};
    wait4(pid, &st, 0, &use);
    if (peak_kb)
        *peak_kb = use.ru_maxrss;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void remove_tree(const std::string &path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

struct filler {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
        fprintf(stderr, "bench_squashfs: cannot write %s\n", path.c_str());
        exit(1);
    }
    fclose(f);
}

// 64 MiB of random data in 4 MiB files, 128 MiB of text in 4 MiB files,
// 32 MiB of zeros, and 32 MiB in 8,000 small files in 40 folders.
void make_source(const std::string &src)
{
    filler g;
    mkdir(src.c_str(), 0755);
    for (const char *sub : {"media", "text", "zeros", "small"})
        mkdir((src + "/" + sub).c_str(), 0755);
    std::vector<uint8_t> data(4u << 20);
    for (int i = 0; i < 16; ++i) {
        for (size_t j = 0; j < data.size(); j += 8) {
            const uint64_t v = g.next();
            memcpy(&data[j], &v, 8);
        }
        write_file(src + "/media/m" + std::to_string(i) + ".bin", data);
    }
    for (int i = 0; i < 32; ++i) {
        size_t j = 0;
        while (j < data.size()) {
            const std::string word = "w" + std::to_string(g.next() % 5000) + ((g.next() & 15) ? " " : "\n");
            for (size_t k = 0; k < word.size() && j < data.size(); ++k)
                data[j++] = (uint8_t)word[k];
        }
        write_file(src + "/text/t" + std::to_string(i) + ".txt", data);
    }
    std::fill(data.begin(), data.end(), 0);
    for (int i = 0; i < 8; ++i)
        write_file(src + "/zeros/z" + std::to_string(i), data);
    for (int d = 0; d < 40; ++d) {
        const std::string folder = src + "/small/d" + std::to_string(d);
        mkdir(folder.c_str(), 0755);
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> small(1024 + g.next() % 6144);
            for (size_t j = 0; j < small.size(); ++j)
                small[j] = j < 1024 ? (uint8_t)g.next() : (uint8_t)('a' + j % 26);
            write_file(folder + "/f" + std::to_string(i), small);
        }
    }
}

// 48,000 files of 200 bytes to 12 KiB (half of each compressible) in 1,200
// folders of 40 files, three levels deep: the shape of a game's many small
// scripts, tables and sounds.
void make_small_source(const std::string &src)
{
    filler g;
    mkdir(src.c_str(), 0755);
    for (int a = 0; a < 12; ++a) {
        const std::string level1 = src + "/area" + std::to_string(a);
        mkdir(level1.c_str(), 0755);
        for (int b = 0; b < 100; ++b) {
            const std::string folder = level1 + "/set" + std::to_string(b);
            mkdir(folder.c_str(), 0755);
            for (int i = 0; i < 40; ++i) {
                std::vector<uint8_t> small(200 + g.next() % 12088);
                for (size_t j = 0; j < small.size(); ++j)
                    small[j] = j < small.size() / 2 ? (uint8_t)g.next() : (uint8_t)('a' + (j * 7 + i) % 26);
                write_file(folder + "/item" + std::to_string(i) + ".dat", small);
            }
        }
    }
}

// The image of that name, made from make() once.
std::string image(const char *name, void (*make)(const std::string &))
{
    const std::string img = path_in(name);
    struct stat st;
    if (stat(img.c_str(), &st) != 0) {
        mkdir(k_dir, 0755);
        const std::string src = path_in("src");
        remove_tree(src);
        fprintf(stderr, "bench_squashfs: making %s in %s (once; about a minute)\n", name, k_dir);
        make(src);
        const std::string part = img + ".part";
        if (spawn_wait({"/usr/bin/mksquashfs", src, part, "-comp", "zstd", "-noappend", "-quiet", "-no-progress"}) !=
                0 ||
            rename(part.c_str(), img.c_str()) != 0) {
            fprintf(stderr, "bench_squashfs: mksquashfs failed\n");
            exit(1);
        }
        remove_tree(src);
    }
    return img;
}

void clear_output(const std::string &out)
{
    remove_tree(out);
    sync();
}

void extract_pair(benchmark::State &state, const std::string &img, uint64_t bytes)
{
    const std::string ours_out = path_in("out-reader");
    const std::string ref_out = path_in("out-unsquashfs");
    double ours_s = 0, ref_s = 0;
    for (auto _ : state) {
        clear_output(ours_out);
        auto t0 = std::chrono::steady_clock::now();
        char err[512];
        const int ok = squashfs_extract_to(img.c_str(), ours_out.c_str(), err, sizeof err);
        const double t = bench_seconds_since(t0);
        if (!ok) {
            state.SkipWithError(err);
            return;
        }
        clear_output(ref_out);
        t0 = std::chrono::steady_clock::now();
        if (spawn_wait({"/usr/bin/unsquashfs", "-q", "-n", "-p", "1", "-d", ref_out, img}) != 0) {
            state.SkipWithError("unsquashfs failed");
            return;
        }
        ref_s += bench_seconds_since(t0);
        ours_s += t;
        state.SetIterationTime(t);
    }
    // Peak memory of one run of each as a process of its own.
    long ours_kb = 0, ref_kb = 0;
    clear_output(ours_out);
    const std::string tool = bench_build_dir() + "/tools/sqfs_extract";
    if (spawn_wait({tool, img, ours_out}, &ours_kb) != 0) {
        state.SkipWithError("tools/sqfs_extract failed (build it: ninja -C build sqfs_extract)");
        return;
    }
    clear_output(ref_out);
    spawn_wait({"/usr/bin/unsquashfs", "-q", "-n", "-p", "1", "-d", ref_out, img}, &ref_kb);
    remove_tree(ours_out);
    remove_tree(ref_out);
    const double n = (double)state.iterations();
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    state.counters["ours_ms"] = ours_s / n * 1e3;
    state.counters["unsquashfs_ms"] = ref_s / n * 1e3;
    state.counters["ratio"] = ours_s / ref_s;
    state.counters["ours_peak_mb"] = (double)ours_kb / 1024;
    state.counters["unsquashfs_peak_mb"] = (double)ref_kb / 1024;
}

void BM_squashfs_data_heavy(benchmark::State &state)
{
    extract_pair(state, image("image.sqfs", make_source), 256ull << 20);
}

void BM_squashfs_small_files(benchmark::State &state)
{
    extract_pair(state, image("small.sqfs", make_small_source), 48000ull * 6244);
}

BENCHMARK(BM_squashfs_data_heavy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_squashfs_small_files)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
