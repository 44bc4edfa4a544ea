/*
 * Formats each message into one time-stamped line and writes it, under one lock, to the log file
 * or, while none is open, to standard error. Opening and closing swap the file under that same
 * lock, so a writer cannot have its stream closed halfway through a line.
 */
#include "kernel/kernel_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

int32_t g_log_level = XBOX_LOG_INFO;

static FILE *g_log_file;
// Serialises the writers. A static lock is valid before the log is opened and
// after it is closed, so every line is written whole, whenever it comes.
static pthread_mutex_t g_log_cs = PTHREAD_MUTEX_INITIALIZER;

const char *kernel_log_level_word(uint32_t level)
{
    static const char *const words[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    return level < 5 ? words[level] : "?????";
}

void xbox_log(uint32_t level, const char *category, const char *format, ...)
{
    // Compared in 64 bits because the level is unsigned and the limit signed: a limit of -1 would
    // drop even level 0.
    if ((int64_t)level > (int64_t)g_log_level)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t secs = ts.tv_sec;
    tm local;
    localtime_r(&secs, &local);
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             (int)(ts.tv_nsec / 1000000));

    pthread_mutex_lock(&g_log_cs);
    FILE *out = g_log_file ? g_log_file : stderr;
    fprintf(out, "[%s] %s [%-6s] ", stamp, kernel_log_level_word(level), category ? category : "");
    va_list ap;
    va_start(ap, format);
    vfprintf(out, format, ap);
    va_end(ap);
    fputc('\n', out);
    // Flushed per line, so lines already written survive if the process dies.
    fflush(out);
    pthread_mutex_unlock(&g_log_cs);
}

void kernel_log_open(void)
{
    pthread_mutex_lock(&g_log_cs);
    if (g_log_file)
        fclose(g_log_file);
    g_log_file = fopen("xbox_kernel.log", "w");
    pthread_mutex_unlock(&g_log_cs);
    const char *level = getenv("XBOX_LOG_LEVEL");
    if (level) {
        // Text without a leading number parses as 0, leaving only errors; 9 becomes 4.
        long v = strtol(level, nullptr, 10);
        g_log_level = (int32_t)(v < 0 ? 0 : v > 4 ? 4 : v);
    }
}

void kernel_log_close(void)
{
    pthread_mutex_lock(&g_log_cs);
    if (g_log_file)
        fclose(g_log_file);
    // Cleared so later lines go to standard error and a second close does nothing.
    g_log_file = nullptr;
    pthread_mutex_unlock(&g_log_cs);
}
