/*
 * Starts a virtual X server as a child process and, as an ordinary client, looks up and closes
 * windows on a display. xvfb_start learns the display number through a pipe and fills the record
 * that xvfb_stop later uses to end the server. The window functions take a display name, open
 * their own connection per call and share one search by title prefix. Waits for child processes go
 * through a helper with a deadline on the monotonic clock.
 */
#include "support/xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>

bool program_on_path(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Splits at colons: "/usr/bin:/bin" gives characters 0 to 7 and 9 to 12, then start becomes
    // 14, past the size of 13, and the loop ends. Empty entries are skipped by the end > start
    // test.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string file = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(file.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

static double now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Waits for a child until the deadline, then kills it. Its wait status, or -1 when it had to be killed.
static int wait_child(pid_t pid, int timeout_ms)
{
    const double end = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        // Polled without blocking every 5 ms, so the deadline can be noticed.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (now_ms() > end) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon and reaps the child,
            // leaving no zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
}

static void quiet_output(void)
{
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // If /dev/null itself opened as 0, 1 or 2, closing it would undo one of the redirections.
        if (null_fd > 2)
            close(null_fd);
    }
}

int program_run_quiet(const char *const argv[], int timeout_ms)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        quiet_output();
        execvp(argv[0], (char *const *)argv);
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    const int status = wait_child(pid, timeout_ms);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool xvfb_start(xvfb_server *s, const char *screen, std::string *why)
{
    if (!program_on_path("Xvfb")) {
        *why = "Xvfb is not installed";
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        // The server writes the display number it chose to this descriptor once it accepts clients.
        if (fds[1] != 3) {
            // The pipe moves to descriptor 3 before quiet_output replaces 0 to 2. If it is 3
            // already, the close would shut the pipe itself, hence the test.
            dup2(fds[1], 3);
            close(fds[1]);
        }
        quiet_output();
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               (char *)nullptr);
        _exit(127);
    }
    // With the parent's write end closed, a server that dies early produces end of file, and the
    // loop below stops without using up its 15 seconds.
    close(fds[1]);
    std::string text;
    const double end = now_ms() + 15000;
    // The number may arrive in pieces, so reading continues until the newline that ends it; "99"
    // and a newline then become display 99, named ":99".
    while (text.find('\n') == std::string::npos) {
        const int left = (int)(end - now_ms());
        pollfd p = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (text.find('\n') == std::string::npos) {
        kill(pid, SIGTERM);
        wait_child(pid, 5000);
        *why = "Xvfb did not start (no display number within 15 s)";
        return false;
    }
    s->pid = pid;
    s->display = atoi(text.c_str());
    s->name = ":" + std::to_string(s->display);
    return true;
}

void xvfb_stop(xvfb_server *s)
{
    // A pid of 0 or -1 would make kill signal a whole group of processes. Setting the pid to -1
    // below also makes a second stop do nothing.
    if (s->pid <= 0)
        return;
    kill(s->pid, SIGTERM);
    wait_child(s->pid, 5000);
    s->pid = -1;
}

// ---- Closing a window as a window manager asks it to ---------------------------------------------

// The first top-level window whose name begins with `name`, or 0.
static Window find_window(Display *d, Window parent, const char *name, int depth)
{
    Window root_ret, parent_ret, *children = nullptr;
    unsigned n = 0;
    // The root's children are examined at depth 0, so the search reaches five levels down. A
    // window's own title is tried first, then its subtree, then its next sibling.
    if (depth > 4 || !XQueryTree(d, parent, &root_ret, &parent_ret, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char *title = nullptr;
        if (XFetchName(d, children[i], &title) && title) {
            if (strncmp(title, name, strlen(name)) == 0)
                found = children[i];
            XFree(title);
        }
        if (!found)
            found = find_window(d, children[i], name, depth + 1);
    }
    if (children)
        XFree(children);
    return found;
}

bool xvfb_close_window(const std::string &display, const char *name)
{
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    const Window w = find_window(d, DefaultRootWindow(d), name, 0);
    // Sends the ICCCM request to close; the program decides what to do with it. The result true
    // therefore means that a window was found, not that it has closed.
    if (w) {
        XEvent e;
        memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
    }
    XCloseDisplay(d);
    return w != 0;
}

// Windows come and go while the tree is walked (a window manager's frames):
// a request about one that has gone is not an error here.
static int ignore_x_error(Display *, XErrorEvent *) { return 0; }

bool xvfb_window_title(const std::string &display, const char *name, std::string *title, int *x, int *y)
{
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    // Xlib's default handler ends the process on a protocol error, so it is replaced for the
    // length of the search. The handler is process-wide, which is why the old one is put back.
    const XErrorHandler before = XSetErrorHandler(ignore_x_error);
    const Window w = find_window(d, DefaultRootWindow(d), name, 0);
    if (w) {
        char *text = nullptr;
        if (XFetchName(d, w, &text) && text) {
            *title = text;
            XFree(text);
        }
        Window child;
        // Converts the window's own origin to root coordinates, since its stored position is
        // relative to a parent that may be a frame.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, x, y, &child);
    }
    // Brings in errors from outstanding requests while the ignoring handler is still installed.
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(before);
    return w != 0;
}

bool xvfb_window_box(const std::string &display, const char *name, int *x, int *y, int *width, int *height)
{
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    const XErrorHandler before = XSetErrorHandler(ignore_x_error);
    const Window w = find_window(d, DefaultRootWindow(d), name, 0);
    XWindowAttributes a;
    // A window can vanish after the search; the attribute query then fails, the result is false
    // and the outputs stay untouched.
    const bool found = w && XGetWindowAttributes(d, w, &a);
    if (found) {
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, x, y, &child);
        *width = a.width;
        *height = a.height;
    }
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(before);
    return found;
}
