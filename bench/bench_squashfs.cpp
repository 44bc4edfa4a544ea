// Unpacking a 256 MiB zstd SquashFS image with the runtime's reader, against
// unsquashfs with one decompressor (-p 1) on the same image in the same run.
// The image mixes what a game image holds: incompressible media, text-like
// data, files of zeros and thousands of small files in many folders. It is
// made with mksquashfs once and kept in /tmp/marlune-sqfs-bench (delete that
// folder to make it again). Every iteration writes into a fresh folder; the
// removal of the previous output and a sync happen outside the timing.
//   ninja -C build bench_squashfs && build/bench/bench_squashfs
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/squashfs_import.h"

extern char **environ;

namespace {

const char *const k_dir = "/tmp/marlune-sqfs-bench";
const uint64_t k_total = 256ull << 20;

std::string path_in(const char *name) { return std::string(k_dir) + "/" + name; }

int spawn_wait(std::vector<std::string> argv)
{
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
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

const std::string &image()
{
    static std::string img;
    if (!img.empty())
        return img;
    img = path_in("image.sqfs");
    struct stat st;
    if (stat(img.c_str(), &st) != 0) {
        mkdir(k_dir, 0755);
        const std::string src = path_in("src");
        remove_tree(src);
        fprintf(stderr, "bench_squashfs: making the 256 MiB image in %s (once; about a minute)\n", k_dir);
        make_source(src);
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

void fresh_output(benchmark::State &state, const std::string &out)
{
    state.PauseTiming();
    remove_tree(out);
    sync();
    state.ResumeTiming();
}

void BM_squashfs_extract(benchmark::State &state)
{
    const std::string &img = image();
    const std::string out = path_in("out-reader");
    for (auto _ : state) {
        fresh_output(state, out);
        char err[512];
        if (!squashfs_extract_to(img.c_str(), out.c_str(), err, sizeof err)) {
            state.SkipWithError(err);
            break;
        }
    }
    remove_tree(out);
    state.SetBytesProcessed((int64_t)(state.iterations() * k_total));
}

void BM_unsquashfs_p1(benchmark::State &state)
{
    const std::string &img = image();
    const std::string out = path_in("out-unsquashfs");
    for (auto _ : state) {
        fresh_output(state, out);
        if (spawn_wait({"/usr/bin/unsquashfs", "-q", "-n", "-p", "1", "-d", out, img}) != 0) {
            state.SkipWithError("unsquashfs failed");
            break;
        }
    }
    remove_tree(out);
    state.SetBytesProcessed((int64_t)(state.iterations() * k_total));
}

BENCHMARK(BM_squashfs_extract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_unsquashfs_p1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
