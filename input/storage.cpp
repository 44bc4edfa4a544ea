// The board's backup memory, EEPROM, clock and the gun calibration read.
//
// Each store lives in RAM, is loaded from its file in the save folder on
// first use, and its whole file is replaced after every write that changed
// at least one byte. A replacement goes through a temporary file renamed
// over the old one, so a crash or a kill never leaves a cut save.
#include "input/storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "guest/recomp.h"
#include "input/marlune.h"
#include "kernel/kernel_guest.h"
#include "platform/plat_fs.h"

namespace {

struct board_store {
    const char *name;
    uint32_t size;
    uint8_t *data;
    int loaded;
    int log_count;
};

uint8_t s_eeprom_data[512];
uint8_t s_backup_data[65536];
board_store s_eeprom = {"eeprom.bin", sizeof s_eeprom_data, s_eeprom_data, 0, 0};
board_store s_backup = {"backup.bin", sizeof s_backup_data, s_backup_data, 0, 0};
int s_rtc_log_count;

// The store's file path; 0 when there is no save folder or the path does not fit.
int store_path(const board_store *s, char (&path)[1100])
{
    const char *dir = marlune_save_dir();
    if (!dir[0] || marlune_save_dir_cut())
        return 0;
    const int n = snprintf(path, sizeof path, "%s/%s", dir, s->name);
    return n > 0 && (size_t)n < sizeof path;
}

void store_load(board_store *s)
{
    if (s->loaded)
        return;
    s->loaded = 1;
    memset(s->data, 0, s->size);
    char path[1100];
    const int have_path = store_path(s, path);
    // Replacements killed before their rename leave temporaries behind; the
    // store is not yet written in this run, so every one of them is stale.
    if (have_path) {
        if (const int stale = plat_fs_remove_stale_temporaries(path))
            fprintf(stderr, "[MARLUNE] %s: removed %d temporary file%s left by an interrupted save\n", s->name,
                    stale, stale == 1 ? "" : "s");
    }
    FILE *f = have_path ? fopen(path, "rb") : nullptr;
    if (!f) {
        fprintf(stderr, "[MARLUNE] %s: none yet, starting blank\n", s->name);
        return;
    }
    const size_t got = fread(s->data, 1, s->size, f);
    fclose(f);
    fprintf(stderr, "[MARLUNE] %s: loaded %zu bytes\n", s->name, got);
}

void store_flush(board_store *s)
{
    char path[1100];
    if (!store_path(s, path)) {
        fprintf(stderr, "[MARLUNE] %s: cannot write %s/%s (no save folder, or the path is too long)\n", s->name,
                marlune_save_dir(), s->name);
        return;
    }
    if (!plat_fs_replace_contents(path, s->data, s->size))
        fprintf(stderr, "[MARLUNE] %s: cannot write %s (error %u)\n", s->name, path, plat_fs_last_error());
}

// The bytes a request covers: min(size, store size - offset) as unsigned,
// 0 when the offset is at or past the end.
uint32_t clamp(const board_store *s, uint32_t offset, uint32_t size)
{
    if (offset >= s->size)
        return 0;
    const uint32_t room = s->size - offset;
    return size < room ? size : room;
}

void access_log(board_store *s, const char *service, uint32_t offset, uint32_t size, uint32_t buf, uint32_t flags,
                uint32_t copied)
{
    const int clamped = copied != size;
    if (s->log_count >= 16 && !clamped)
        return;
    ++s->log_count;
    fprintf(stderr, "[MARLUNE] %s off=0x%04X size=0x%X buf=0x%08X flags=%u%s\n", service, offset, size, buf, flags,
            clamped ? " (clamped)" : "");
}

// Returns to the title: eax = 0, the return address and four arguments popped.
void finish(void)
{
    g_regs.eax = 0;
    g_regs.esp += 20;
}

void store_read(board_store *s, const char *service)
{
    const uint32_t offset = kernel_arg(1), size = kernel_arg(2), buf = kernel_arg(3), flags = kernel_arg(4);
    store_load(s);
    uint32_t n = buf ? clamp(s, offset, size) : 0;
    if (n && !bridge_buf_ok(buf, n, service)) {
        fprintf(stderr, "[MARLUNE] %s: buffer 0x%08X (%u bytes) is outside writable guest memory\n", service, buf, n);
        n = 0;
    }
    if (n)
        memcpy(g_xbox_mem_offset + buf, s->data + offset, n);
    access_log(s, service, offset, size, buf, flags, n);
    finish();
}

void store_write(board_store *s, const char *service)
{
    const uint32_t offset = kernel_arg(1), size = kernel_arg(2), buf = kernel_arg(3), flags = kernel_arg(4);
    store_load(s);
    uint32_t n = buf ? clamp(s, offset, size) : 0;
    if (n && !recomp_guest_readable(buf, n)) {
        fprintf(stderr, "[MARLUNE] %s: buffer 0x%08X (%u bytes) is outside readable guest memory\n", service, buf, n);
        n = 0;
    }
    if (n)
        memcpy(s->data + offset, g_xbox_mem_offset + buf, n);
    access_log(s, service, offset, size, buf, flags, n);
    if (n)
        store_flush(s);
    finish();
}

uint8_t bcd(int v) { return (uint8_t)(((v / 10) % 10) << 4 | (v % 10)); }

} // namespace

void marlune_backup_read(void) { store_read(&s_backup, "BACKUP_Read"); }
void marlune_backup_write(void) { store_write(&s_backup, "BACKUP_Write"); }
void marlune_eeprom_read(void) { store_read(&s_eeprom, "EEPROM_Read"); }
void marlune_eeprom_write(void) { store_write(&s_eeprom, "EEPROM_Write"); }

void marlune_storage_forget(void)
{
    s_eeprom.loaded = 0;
    s_backup.loaded = 0;
}

void marlune_rtc_record(const struct tm *t, uint8_t out[16])
{
    memset(out, 0, 16);
    out[0] = bcd(t->tm_year % 100);
    out[1] = bcd(t->tm_mon + 1);
    out[2] = bcd(t->tm_mday);
    out[3] = bcd(t->tm_wday);
    out[4] = bcd(t->tm_hour);
    out[5] = bcd(t->tm_min);
    out[6] = bcd(t->tm_sec);
}

void marlune_rtc_read(void)
{
    const uint32_t size = kernel_arg(2), buf = kernel_arg(3);
    const time_t now = time(nullptr);
    struct tm t;
    memset(&t, 0, sizeof t);
    localtime_r(&now, &t);
    uint8_t rec[16];
    marlune_rtc_record(&t, rec);
    const uint32_t n = size < 16 ? size : 16;
    if (buf && n && bridge_buf_ok(buf, n, "RTC_Read"))
        memcpy(g_xbox_mem_offset + buf, rec, n);
    if (s_rtc_log_count < 16) {
        ++s_rtc_log_count;
        fprintf(stderr, "[MARLUNE] RTC_Read size=0x%X -> %02X-%02X-%02X %02X:%02X:%02X\n", size, rec[0], rec[1], rec[2],
                rec[4], rec[5], rec[6]);
    }
    finish();
}

int marlune_gun_calibration(gun_calibration *out)
{
    const game_profile *p = marlune_profile();
    const uint32_t e = p->eeprom_calibration_offset;
    if (e != 0 && (uint64_t)e + 24 <= sizeof s_eeprom_data) {
        store_load(&s_eeprom);
        uint32_t v[6];
        memcpy(v, s_eeprom_data + e, sizeof v);
        const uint32_t xl = v[0], xc = v[1], xr = v[2], yt = v[3], yc = v[4], yb = v[5];
        if (!(xl < xc && xc < xr && xr <= 255 && yt < yc && yc < yb && yb <= 255))
            return 0;
        memset(out, 0, sizeof *out);
        out->c[2] = (int16_t)(xl - 128);
        out->c[4] = (int16_t)(xc - 128);
        out->c[6] = (int16_t)(xr - 128);
        out->c[1] = (int16_t)(128 - yt);
        out->c[5] = (int16_t)(128 - yc);
        out->c[9] = (int16_t)(128 - yb);
        return 1;
    }
    const uint32_t b = p->backup_calibration_offset;
    if (b != 0 && (uint64_t)b + 22 <= sizeof s_backup_data) {
        store_load(&s_backup);
        uint16_t tag;
        memcpy(&tag, s_backup_data + b, 2);
        if (tag != 16)
            return 0;
        memcpy(out->c, s_backup_data + b + 2, sizeof out->c);
        const int16_t *c = out->c;
        return c[2] < c[4] && c[4] < c[6] && c[9] < c[5] && c[5] < c[1];
    }
    return 0;
}
