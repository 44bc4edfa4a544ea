/*
 * Formats and escapes text into bounded buffers, writes it straight to descriptors, and can send
 * stdout and stderr to a file or through a logger process. The log calls format one line on the
 * stack and write it unbuffered; plat_log uses descriptor 2, so it follows whatever redirection is
 * in force. plat_log_tee forks a child that reads a pipe placed on descriptors 1 and 2, copies
 * everything to the file and passes the picked lines to the terminal. plat_log_end lets go of the
 * pipe and waits for that child. The child's pid in s_logger links the two calls.
 */
#include "platform/plat_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <initializer_list>
#include <pthread.h>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// A message from plat_log or plat_write_fd is cut to 1023 bytes, one being kept for the
// terminator.
enum { LINE_CAP = 1024 };

// len counts the characters stored, not those wanted, and stays below cap whenever cap is not 0.
struct out_buf {
    char *buf;
    size_t cap;
    size_t len;
};

void put_char(out_buf *o, char c)
{
    // Leaves room for the terminator and drops what does not fit. Adding to len instead of
    // subtracting from cap keeps cap 0 from wrapping round.
    if (o->len + 1 < o->cap)
        o->buf[o->len++] = c;
}

void put_repeat(out_buf *o, char c, int count)
{
    for (int i = 0; i < count; ++i)
        put_char(o, c);
}

// One parsed "%" conversion. The formatting code clears zero where another flag or the kind of
// argument overrides it.
struct conversion {
    int left;      // '-'
    int zero;      // '0'
    int plus;      // '+'
    int space;     // ' '
    int alt;       // '#'
    int width;
    int precision; // -1 when none
};

// Writes body (len characters) with a sign/prefix, padded to the field width.
void put_field(out_buf *o, const conversion *s, const char *prefix, const char *body, int len, int zeros)
{
    int prefix_len = 0;
    while (prefix[prefix_len])
        ++prefix_len;
    const int total = prefix_len + zeros + len;
    const int pad = s->width > total ? s->width - total : 0;
    // Space padding goes before the sign or prefix, zero padding after it: -42 with "%6d" gives
    // three spaces and "-42", with "%06d" it gives "-00042".
    if (!s->left && !s->zero)
        put_repeat(o, ' ', pad);
    for (int i = 0; i < prefix_len; ++i)
        put_char(o, prefix[i]);
    if (!s->left && s->zero)
        put_repeat(o, '0', pad);
    put_repeat(o, '0', zeros);
    for (int i = 0; i < len; ++i)
        put_char(o, body[i]);
    if (s->left)
        put_repeat(o, ' ', pad);
}

void put_number(out_buf *o, conversion s, uint64_t magnitude, int negative, unsigned base, int upper, const char *prefix_in)
{
    // The longest number is a 64-bit value in octal, 22 digits, so 24 is enough. Precision zeros
    // are not stored here but counted for put_field.
    char digits[24];
    int n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Zero with precision 0 prints no digits at all, as in printf.
    if (magnitude == 0 && s.precision != 0)
        digits[n++] = '0';
    while (magnitude) {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    }
    char body[24];
    // The division yields the lowest digit first, so the digits are turned round here.
    for (int i = 0; i < n; ++i)
        body[i] = digits[n - 1 - i];
    const char *prefix = prefix_in;
    if (negative)
        prefix = "-";
    else if (s.plus && !*prefix_in && base == 10)
        prefix = "+";
    else if (s.space && !*prefix_in && base == 10)
        prefix = " ";
    int zeros = 0;
    // The precision is a least number of digits: 42 with "%.5d" has n = 2, so 3 zeros go in front.
    if (s.precision >= 0) {
        s.zero = 0; // a precision turns the '0' flag off, as printf does
        if (s.precision > n)
            zeros = s.precision - n;
    }
    put_field(o, &s, prefix, body, n, zeros);
}

} // namespace

// Returns the length stored, at most cap - 1, and not the length the full text would need as
// vsnprintf does. Callers can therefore hand the result straight to write.
size_t plat_vformat(char *buf, size_t cap, const char *fmt, va_list ap)
{
    out_buf o = {buf, cap, 0};
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') {
            put_char(&o, *p);
            continue;
        }
        // Remembers the "%" so that an unknown conversion can be copied whole.
        const char *start = p++;
        conversion s = {0, 0, 0, 0, 0, 0, -1};
        for (;; ++p) {
            if (*p == '-')
                s.left = 1;
            else if (*p == '0')
                s.zero = 1;
            else if (*p == '+')
                s.plus = 1;
            else if (*p == ' ')
                s.space = 1;
            else if (*p == '#')
                s.alt = 1;
            else
                break;
        }
        if (*p == '*') {
            s.width = va_arg(ap, int);
            // A negative width from "*" means left alignment in its absolute value.
            if (s.width < 0) {
                s.left = 1;
                s.width = -s.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                s.width = s.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            // A "." with no digits after it is precision 0, while a negative value from "*" counts
            // as no precision.
            s.precision = 0;
            if (*p == '*') {
                s.precision = va_arg(ap, int);
                if (s.precision < 0)
                    s.precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    s.precision = s.precision * 10 + (*p++ - '0');
            }
        }
        int longs = 0; // 0 int, 1 long, 2 long long, -1 short, -2 char
        for (;; ++p) {
            // A repeated letter goes one step further: "l" gives 1 and "ll" 2, "h" gives -1 and
            // "hh" -2.
            if (*p == 'l')
                longs = longs >= 1 ? 2 : 1;
            else if (*p == 'h')
                longs = longs <= -1 ? -2 : -1;
            else if (*p == 'z' || *p == 'j' || *p == 't')
                longs = 2;
            else
                break;
        }
        // Zeros after a left-aligned number would change its value, so "-" beats "0".
        if (s.left)
            s.zero = 0;
        const char c = *p;
        if (c == 'd' || c == 'i') {
            int64_t v;
            if (longs == 2)
                v = va_arg(ap, long long);
            else if (longs == 1)
                v = va_arg(ap, long);
            else
                v = va_arg(ap, int);
            // Variadic calls promote short and char to int, so the value is fetched as int and
            // narrowed afterwards: 300 with "%hhd" prints 44.
            if (longs == -1)
                v = (short)v;
            else if (longs == -2)
                v = (signed char)v;
            // Negated as unsigned because the lowest int64_t has no positive counterpart; it comes
            // out as 2^63.
            const uint64_t mag = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
            put_number(&o, s, mag, v < 0, 10, 0, "");
        } else if (c == 'u' || c == 'x' || c == 'X' || c == 'o') {
            uint64_t v;
            if (longs == 2)
                v = va_arg(ap, unsigned long long);
            else if (longs == 1)
                v = va_arg(ap, unsigned long);
            else
                v = va_arg(ap, unsigned int);
            if (longs == -1)
                v = (unsigned short)v;
            else if (longs == -2)
                v = (unsigned char)v;
            const unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
            const char *prefix = "";
            // Zero gets no prefix, so "%#x" of 0 prints "0".
            if (s.alt && v && base == 16)
                prefix = c == 'X' ? "0X" : "0x";
            else if (s.alt && v && base == 8)
                prefix = "0";
            put_number(&o, s, v, 0, base, c == 'X', prefix);
        } else if (c == 'p') {
            const uintptr_t v = (uintptr_t)va_arg(ap, void *);
            if (v == 0) {
                put_field(&o, &s, "", "(nil)", 5, 0);
            } else {
                s.precision = -1;
                put_number(&o, s, v, 0, 16, 0, "0x");
            }
        } else if (c == 'c') {
            const char ch = (char)va_arg(ap, int);
            put_field(&o, &s, "", &ch, 1, 0);
        } else if (c == 's') {
            const char *str = va_arg(ap, const char *);
            if (!str)
                str = "(null)";
            int len = 0;
            while (str[len] && (s.precision < 0 || len < s.precision))
                ++len;
            s.zero = 0;
            put_field(&o, &s, "", str, len, 0);
        } else if (c == '%') {
            put_char(&o, '%');
        } else {
            // Unknown conversion: copy it as it stands.
            for (const char *q = start; q <= p && *q; ++q)
                put_char(&o, *q);
            // The format ended inside a conversion. p is on the terminator, and the loop's ++p
            // would step past it.
            if (!c)
                break;
        }
    }
    // With cap 0 the buffer is not touched, so it may be null.
    if (cap)
        buf[o.len] = 0;
    return o.len;
}

size_t plat_format(char *buf, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const size_t n = plat_vformat(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

static void write_all(int fd, const char *text, size_t len)
{
    // Logging between a failed call and the caller's look at errno must not change it. A write
    // that fails ends the output silently.
    const int saved = errno;
    while (len) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text += n;
        len -= (size_t)n;
    }
    errno = saved;
}

static void vwrite_fd(int fd, const char *fmt, va_list ap)
{
    char line[LINE_CAP];
    const size_t n = plat_vformat(line, sizeof line, fmt, ap);
    write_all(fd, line, n);
}

void plat_write_fd(int fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwrite_fd(fd, fmt, ap);
    va_end(ap);
}

void plat_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwrite_fd(2, fmt, ap);
    va_end(ap);
}

// Length of the well-formed UTF-8 sequence at p (n bytes left) of a character
// that is not a control, or 0.
static size_t printable_utf8(const unsigned char *p, size_t n)
{
    const unsigned c = p[0];
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and its payload bits. C0 and C1 could only start overlong
    // forms, and bytes above F4 would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid; plat_escape then writes its bytes as
    // hex.
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    const uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    // Refuses overlong forms, surrogates and the controls U+0080 to U+009F. E0 80 AF decodes to
    // 0x2F, below the 0x800 that three bytes require; C2 85 is the control U+0085.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F)
        return 0;
    return len;
}

// Copies printable characters and turns each other byte into a backslash, "x" and two hex digits,
// so a newline becomes "\x0A". It ends at len, at a zero byte or at the first piece that does not
// fit whole, so neither a character nor an escape is split. Returns the bytes written, without the
// terminator.
size_t plat_escape(const char *text, size_t len, char *out, size_t cap)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t o = 0;
    const unsigned char *p = (const unsigned char *)text;
    for (size_t i = 0; i < len && p[i];) {
        const unsigned c = p[i];
        const size_t seq = c >= 0x80 ? printable_utf8(p + i, len - i) : 0;
        if (c >= 0x20 && c < 0x7F) {
            if (o + 1 >= cap)
                break;
            out[o++] = (char)c;
            ++i;
        } else if (seq) {
            if (o + seq >= cap)
                break;
            for (size_t k = 0; k < seq; ++k)
                out[o++] = (char)p[i + k];
            i += seq;
        } else {
            if (o + 4 >= cap)
                break;
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
            ++i;
        }
    }
    if (cap)
        out[o] = 0;
    return o;
}

int plat_log_to_file(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    // Text still buffered belongs to the old streams; without the flush it would turn up in the
    // new file.
    fflush(stdout);
    fflush(stderr);
    // Both descriptors share one open file and so one position, which keeps stdout and stderr from
    // overwriting each other.
    const int ok = dup2(fd, 2) == 2 && dup2(fd, 1) == 1;
    // close may change errno, and the caller should see the error of dup2.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// ---- The logger process -------------------------------------------------------------------------

namespace {

// The descriptor numbers the logger moves its files to, the most of a line it holds for judging,
// and how long plat_log_end waits.
enum { TEE_LOG_FD = 3, TEE_FILE_FD = 4, TEE_TERM_FD = 5, TEE_LINE_CAP = 4096, TEE_END_MS = 1000 };

// The pid of the logger child, or -1. Set after the fork and reset once plat_log_end has done its
// wait.
pid_t s_logger = -1;

// Unlike write_all it reports failure, which lets the logger give up a terminal that is gone.
int write_whole(int fd, const char *p, size_t n)
{
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

// The logger's loop: reads the streams until every writer has gone. A line is
// judged once, on its first TEE_LINE_CAP bytes; what follows of a chosen
// line goes to the terminal as it comes.
[[noreturn]] void logger_main(plat_log_pick pick, int has_term)
{
    char in[65536], line[TEE_LINE_CAP];
    size_t len = 0;
    int state = -1;  // the current line: -1 not judged yet, 0 log only, 1 terminal too
    int term = has_term;
    for (;;) {
        const ssize_t n = read(TEE_LOG_FD, in, sizeof in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The file gets every byte before any line is judged. The result is ignored, so a failing
        // file does not stop the terminal output.
        write_whole(TEE_FILE_FD, in, (size_t)n);
        for (ssize_t i = 0; i < n; ++i) {
            const char c = in[i];
            if (state == 1) {
                // After a failed write the terminal is left alone for good, while the file goes
                // on.
                if (term && !write_whole(TEE_TERM_FD, &c, 1))
                    term = 0;
            } else if (state == -1 && c != '\n') {
                line[len++] = c;
                // The line is too long to hold, so it is judged now. Of 5000 bytes the first 4096
                // are judged and written together, and if chosen the other 904 follow one by one.
                if (len == sizeof line) {
                    state = pick(line, len) ? 1 : 0;
                    if (state == 1 && term && !write_whole(TEE_TERM_FD, line, len))
                        term = 0;
                }
            } else if (state == -1) {
                // A whole line that fitted. pick gets it without newline or terminator, and with
                // length 0 for an empty line.
                if (pick(line, len) && term) {
                    line[len] = '\n';  // never full here
                    term = write_whole(TEE_TERM_FD, line, len + 1);
                }
            }
            if (c == '\n') {
                len = 0;
                state = -1;
            }
        }
    }
    // The last line may lack its newline, so it is judged once the streams have ended.
    if (state == -1 && len && pick(line, len) && term)
        write_whole(TEE_TERM_FD, line, len);
    // _exit, not exit: the exit handlers and stdio buffers copied by the fork belong to the
    // program.
    _exit(0);
}

}  // namespace

int plat_log_tee(const char *path, int terminal_fd, plat_log_pick pick)
{
    // One logger at a time; plat_log_end must finish before another can start.
    if (s_logger > 0 || !pick) {
        errno = EINVAL;
        return 0;
    }
    // Appending: whatever else writes the file later (a relaunched copy that
    // starts it afresh) never leaves a hole before the logger's last lines.
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0)
        return 0;
    int fds[2];
    // Close-on-exec covers these two descriptors only. The copies dup2 makes on 1 and 2 do not
    // have it, so a program started by exec keeps logging into the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int saved = errno;
        close(file);
        errno = saved;
        return 0;
    }
    // Sends what is buffered so far to the old streams, before they are replaced by the pipe.
    fflush(stdout);
    fflush(stderr);
    // The terminal's signals wait until the logger ignores them.
    sigset_t quiet, was;
    sigemptyset(&quiet);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
        sigaddset(&quiet, sig);
    pthread_sigmask(SIG_BLOCK, &quiet, &was);
    const pid_t pid = fork();
    // The parent gets its signal mask back at once, also when fork failed; the child waits until
    // its handlers are set.
    if (pid != 0)
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (pid < 0) {
        const int saved = errno;
        close(file);
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return 0;
    }
    if (pid == 0) {
        // The logger: its three descriptors at 3, 4 and 5, nothing else open
        // (a writer's end kept here would keep it waiting for ever). Signals
        // from the terminal are the program's: the logger still passes on
        // what the program wrote before it stopped.
        prctl(PR_SET_NAME, "logger");
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        const int keep[3] = {fds[0], file, terminal_fd};
        int high[3];
        // The originals may themselves be 3, 4 or 5, so all are first copied to 64 or above. If
        // the pipe were 4 and the file 3, a direct dup2(4, 3) would destroy the file's descriptor.
        for (int i = 0; i < 3; ++i)
            high[i] = keep[i] >= 0 ? fcntl(keep[i], F_DUPFD, 64) : -1;
        // The pipe and the file are required; the terminal is optional, and a negative terminal_fd
        // gives a log in the file only.
        if (high[0] < 0 || high[1] < 0)
            _exit(1);
        const int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && null_fd >= 0; ++fd)
            dup2(null_fd, fd);
        for (int i = 0; i < 3; ++i)
            if (high[i] >= 0)
                dup2(high[i], TEE_LOG_FD + i);
        // Closes everything from 6 up, or from 5 without a terminal, including the high copies,
        // the originals and the pipe's write end.
        closefrom(TEE_LOG_FD + (high[2] >= 0 ? 3 : 2));
        logger_main(pick, high[2] >= 0);
    }
    // The parent gives up the read end and the file, so the logger alone reads the pipe.
    close(fds[0]);
    close(file);
    const int ok = dup2(fds[1], 2) == 2 && dup2(fds[1], 1) == 1;
    const int saved = errno;
    close(fds[1]);
    // Recorded even when dup2 failed, so that plat_log_end can still wait for the child.
    s_logger = pid;
    errno = saved;
    return ok;
}

int plat_log_teeing(void) { return s_logger > 0; }

void plat_log_end(void)
{
    if (s_logger <= 0)
        return;
    // Must come before the descriptors change, or the last buffered text would go to /dev/null.
    fflush(stdout);
    fflush(stderr);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // s_logger stays set here, so the call can be repeated.
    if (null_fd < 0)
        return;
    // Replacing both descriptors drops this process's write ends, and the logger sees the end of
    // the stream once no other writer is left. Pointing them at /dev/null instead of closing them
    // keeps a later open from getting number 1 or 2. Later output is discarded; the earlier
    // streams do not come back.
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
    // Another process (a relaunched copy) may still write to it: the wait is bounded.
    const timespec step = {0, 2000000};
    // 500 rounds of 2 ms make about one second.
    for (int waited = 0; waited < TEE_END_MS / 2; ++waited) {
        const pid_t r = waitpid(s_logger, nullptr, WNOHANG);
        // Stops when the child has been reaped, or on an error such as no such child; 0 means it
        // is still running.
        if (r == s_logger || (r < 0 && errno != EINTR))
            break;
        nanosleep(&step, nullptr);
    }
    s_logger = -1;
}
