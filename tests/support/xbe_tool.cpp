/*
 * Runs the image tool as a shell command over files in a private temporary directory, and diverts
 * descriptor 2 into a file there. Both jobs number their files from one shared counter, so names
 * do not collide within a process. The directory is made on first use and removed at exit, which
 * works only if it is empty, so each job deletes its own files.
 */
#include "support/xbe_tool.h"
#include "support/program_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string s_dir;
int s_serial;
int s_saved_fd = -1;
std::string s_capture_path;

const std::string &work_dir(void)
{
    if (s_dir.empty()) {
        char tmpl[] = "/tmp/xbe_test_XXXXXX";
        if (mkdtemp(tmpl)) {
            s_dir = tmpl;
            atexit([] { rmdir(s_dir.c_str()); });
        }
    }
    return s_dir;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

std::string xbe_tool_path(void) { return std::string(MARLUNE_BINARY_DIR) + "/tools/xbe_write"; }

std::vector<uint8_t> xbe_read_file(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

xbe_tool_result xbe_tool_run(const std::string &description, const std::vector<std::string> &options)
{
    xbe_tool_result r{-1, "", {}, false};
    const std::string dir = work_dir();
    if (dir.empty())
        return r;
    const std::string stem = dir + "/image" + std::to_string(++s_serial);
    const std::string desc = stem + ".txt", out = stem + ".xbe", err = stem + ".err";
    FILE *f = fopen(desc.c_str(), "w");
    if (!f)
        return r;
    fwrite(description.data(), 1, description.size(), f);
    fclose(f);
    std::string cmd = "'" + xbe_tool_path() + "' '" + desc + "' '" + out + "'";
    for (const std::string &o : options)
        cmd += " '" + o + "'";
    cmd += " 2>'" + err + "'";
    fflush(stdout);
    fflush(stderr);
    const int st = system(cmd.c_str());
    // A tool ended by a signal has no exit code and reads as -1, like a failed system call.
    r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.error = read_text(err);
    if (exists(out))
        r.image = xbe_read_file(out);
    // Checked before the removals below, which would hide a leftover file.
    r.output_left = r.status != 0 && (exists(out) || exists(out + ".tmp"));
    remove(desc.c_str());
    remove(out.c_str());
    remove((out + ".tmp").c_str());
    remove(err.c_str());
    return r;
}

void stderr_capture_begin(void)
{
    const std::string dir = work_dir();
    s_capture_path = dir + "/stderr" + std::to_string(++s_serial) + ".txt";
    fflush(stderr);
    const int fd = open(s_capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // s_saved_fd stays -1 here, which makes stderr_capture_end return an empty string.
    if (fd < 0)
        return;
    s_saved_fd = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string stderr_capture_end(void)
{
    if (s_saved_fd < 0)
        return "";
    // Text still buffered belongs to the capture, so it must reach the file before descriptor 2 is
    // switched back.
    fflush(stderr);
    dup2(s_saved_fd, 2);
    close(s_saved_fd);
    s_saved_fd = -1;
    std::string text = read_text(s_capture_path);
    remove(s_capture_path.c_str());
    return text;
}
