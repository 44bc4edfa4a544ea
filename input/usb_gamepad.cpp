/*
 * Answers USB control requests and builds input reports for up to four emulated gamepads. A report
 * starts from the host pad's state, then gains the synthetic press (pad 0 alone), and last the
 * script steps now running. Scripts come from an environment variable and from a file that is
 * polled while reports are built. Settings are read on first use and kept in shared state until
 * usb_gamepad_reset. Press, script and diagnostic times share one replaceable clock.
 */
#include "input/usb_gamepad.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/keyboard.h"
#include "input/xinput_device.h"
#include "platform/plat_time.h"

namespace {

// ---- Descriptors (shared by every pad) ----------------------------------------------------

const uint8_t k_device_desc[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5E,
                                   0x04, 0x89, 0x02, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01};
const uint8_t k_config_desc[32] = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
                                   0x09, 0x04, 0x00, 0x00, 0x02, 0x58, 0x42, 0x00, 0x00,  // interface
                                   0x07, 0x05, 0x81, 0x03, 0x20, 0x00, 0x04,              // interrupt IN 1
                                   0x07, 0x05, 0x02, 0x03, 0x20, 0x00, 0x04};             // interrupt OUT 2
const uint8_t k_xid_desc[16] = {0x10, 0x42, 0x00, 0x01, 0x01, 0x02, 0x14, 0x06,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t k_input_caps[20] = {0x00, 0x14, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t k_output_caps[6] = {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF};

// Device state per pad, set by control requests 5 and 9; a configuration of 0 means not
// configured.
uint8_t s_address[USB_GAMEPAD_MAX_PADS];
uint8_t s_configuration[USB_GAMEPAD_MAX_PADS];

// ---- Clock --------------------------------------------------------------------------------

uint32_t host_ms(void) { return (uint32_t)(plat_time_now_ns() / 1000000u); }
// The count wraps after about 49.7 days. Elapsed times are unsigned differences, so an interval
// across the wrap still comes out right.
uint32_t (*s_now_ms)(void) = host_ms;

// ---- Synthetic press ----------------------------------------------------------------------

int s_press_read;
int s_press_on;
int s_diag = -1;          // RECOMP_INPUT_DIAG: unread, off, on
int s_diag_said;          // a diagnostic line went out
uint32_t s_diag_last_ms;  // ... at this time
uint8_t s_press_mask;
uint32_t s_press_period, s_press_hold, s_press_start;

// Parses mask[,period[,hold]], times in milliseconds, decimal or 0x. "0x10" holds the mask for 250
// ms every 2000; "0x10,200" has a period too short for that and holds 50; "0x10,1000,0" holds 250,
// a quarter of the period.
void press_read(void)
{
    s_press_read = 1;
    const char *v = getenv("RECOMP_PAD_PRESS");
    if (!v || !*v)
        return;
    char *end = nullptr;
    unsigned long mask = strtoul(v, &end, 0);
    uint32_t period = 2000, hold = 250;
    if (end && *end == ',') {
        const char *p = end + 1;
        period = (uint32_t)strtoul(p, &end, 0);
        if (end && *end == ',') {
            hold = (uint32_t)strtoul(end + 1, &end, 0);
            // press_now takes a remainder by the period, so zero must not get through.
            if (period == 0)
                period = 2000;
            if (hold == 0 || hold >= period)
                hold = period / 4;
        } else {
            if (period == 0)
                period = 2000;
            if (period <= 250)
                hold = period / 4;
        }
    }
    s_press_mask = (uint8_t)(mask & 0xFF);
    if (!s_press_mask)
        return;
    s_press_on = 1;
    s_press_period = period;
    s_press_hold = hold;
    s_press_start = s_now_ms();
    fprintf(stderr, "  PAD: synthesising button mask 0x%02X for %u ms every %u ms\n", s_press_mask, hold, period);
}

uint8_t press_now(void)
{
    if (!s_press_on)
        return 0;
    // With a period of 2000 and a hold of 250, 4100 ms after the start the remainder is 100 and
    // the mask is down; at 4300 it is 300 and the mask is up.
    return (uint32_t)(s_now_ms() - s_press_start) % s_press_period < s_press_hold ? s_press_mask : 0;
}

// ---- Scripts ------------------------------------------------------------------------------

struct pad_script_step {
    // Milliseconds on the script clock, whose zero is the first report after start or reset.
    uint32_t start;
    uint32_t duration;
    uint8_t digital;
    uint8_t analog;
    uint8_t pad;
    uint8_t stick;
    uint8_t announced;
};

enum { SCRIPT_MAX = 256, SCRIPT_FILE_MAX = 16383, LIVE_LINE_MAX = 511, LIVE_POLL_MS = 50 };

struct script_name {
    const char *name;
    uint8_t bit;
};

// name_lookup reads exactly eight entries from each of these tables, and name_is lowers only the
// typed text, so the names here must be lower case.
const script_name k_stick_names[] = {{"lleft", 0x01}, {"lright", 0x02}, {"lup", 0x04}, {"ldown", 0x08},
                                     {"rleft", 0x10}, {"rright", 0x20}, {"rup", 0x40}, {"rdown", 0x80}};
const script_name k_digital_names[] = {{"up", 0x01},    {"down", 0x02}, {"left", 0x04},   {"right", 0x08},
                                       {"start", 0x10}, {"back", 0x20}, {"lthumb", 0x40}, {"rthumb", 0x80}};
// Bit b drives analog[b] of the report, so the order here must follow the report's array.
const script_name k_analog_names[] = {{"a", 0x01},     {"b", 0x02},     {"x", 0x04},  {"y", 0x08},
                                      {"black", 0x10}, {"white", 0x20}, {"lt", 0x40}, {"rt", 0x80}};

// Per thumb axis: the flag that wins and its value, then the other flag (the opposite value).
struct stick_axis {
    uint8_t first;
    int16_t first_value;
    uint8_t second;
};
const stick_axis k_stick_axes[4] = {
    {0x02, 32767, 0x01},   // left X: lright, else lleft
    {0x08, -32767, 0x04},  // left Y: ldown, else lup
    {0x20, 32767, 0x10},   // right X: rright, else rleft
    {0x80, -32767, 0x40},  // right Y: rdown, else rup
};

pad_script_step s_script[SCRIPT_MAX];
// -1 means the script has not been read yet; live lines append to the same array.
int s_script_len = -1;
uint32_t s_script_t0;

int s_live_read;
char *s_live_path;
long s_live_offset;
uint32_t s_live_last_poll;
int s_live_polled;
// Earliest script time at which the pad's next live line may start.
uint32_t s_live_next_free[USB_GAMEPAD_MAX_PADS];
char s_live_line[LIVE_LINE_MAX + 1];  // a line not ended yet waits for the next poll
int s_live_line_len;

int name_is(const char *s, int n, const char *name)
{
    if ((int)strlen(name) != n)
        return 0;
    for (int i = 0; i < n; ++i)
        if (tolower((unsigned char)s[i]) != name[i])
            return 0;
    return 1;
}

int name_lookup(const script_name *table, const char *s, int n, uint8_t *bit)
{
    for (int i = 0; i < 8; ++i)
        if (name_is(s, n, table[i].name)) {
            *bit = table[i].bit;
            return 1;
        }
    return 0;
}

int is_name_end(char c) { return c == 0 || c == '+' || c == ':' || c == ',' || c == '\r' || c == '\n' || c == ' '; }

// Appends entries of the form <ms>:[P<n>-]name[+name...][:<ms>] until the array is full.
// "1000:P2-start+a:300" becomes start 1000, pad 1, digital 0x10, analog 0x01, duration 300. An
// entry without a start time ends the parse, but the steps before it stay.
void pad_script_parse(const char *text)
{
    if (s_script_len < 0)
        s_script_len = 0;
    const char *p = text;
    while (s_script_len < SCRIPT_MAX) {
        while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ',')
            ++p;
        if (!*p)
            break;
        char *end = nullptr;
        unsigned long start = strtoul(p, &end, 0);
        if (end == p || *end != ':') {
            fprintf(stderr, "  PAD: script entry without <ms>: at \"%.20s\"\n", p);
            return;
        }
        p = end + 1;
        pad_script_step st = {};
        st.start = (uint32_t)start;
        st.duration = 150;
        if ((p[0] == 'P' || p[0] == 'p') && p[1] >= '1' && p[1] <= '4' && p[2] == '-') {
            st.pad = (uint8_t)(p[1] - '1');
            p += 3;
        }
        for (;;) {
            const char *n = p;
            while (!is_name_end(*p))
                ++p;
            const int len = (int)(p - n);
            uint8_t bit = 0;
            if (name_lookup(k_stick_names, n, len, &bit))
                st.stick |= bit;
            else if (name_lookup(k_digital_names, n, len, &bit))
                st.digital |= bit;
            else if (name_lookup(k_analog_names, n, len, &bit))
                st.analog |= bit;
            else
                fprintf(stderr, "  PAD: unknown button \"%.*s\"\n", len, n);
            if (*p != '+')
                break;
            ++p;
        }
        if (*p == ':') {
            const char *d = p + 1;
            unsigned long dur = strtoul(d, &end, 0);
            // A colon without a number after it keeps the default of 150 ms, and parsing goes on
            // behind the colon.
            if (end != d) {
                st.duration = (uint32_t)dur;
                p = end;
            } else {
                p = d;
            }
        }
        s_script[s_script_len++] = st;
    }
}

void script_read(void)
{
    // Set before anything can fail, so a missing variable or file is not tried again at every
    // report.
    s_script_len = 0;
    const char *v = getenv("RECOMP_PAD_SCRIPT");
    if (!v || !*v)
        return;
    if (v[0] == '@') {
        FILE *f = fopen(v + 1, "rb");
        if (!f) {
            fprintf(stderr, "  PAD: cannot open script %s\n", v + 1);
            return;
        }
        // Content past SCRIPT_FILE_MAX bytes is dropped; the extra byte holds the terminator the
        // parser stops at.
        static char buf[SCRIPT_FILE_MAX + 1];
        const size_t n = fread(buf, 1, SCRIPT_FILE_MAX, f);
        fclose(f);
        buf[n] = 0;
        pad_script_parse(buf);
    } else {
        pad_script_parse(v);
    }
    fprintf(stderr, "  PAD: script of %d step(s)\n", s_script_len);
}

// Turns a line without a start time into a script entry that begins now, or once the pad's
// previous live line is over. Two lines "a" and "b" read at 5000 ms start at 5000 and 5350: 150 ms
// of press and a 200 ms gap.
void live_line(const char *line, uint32_t t)
{
    uint32_t pad = 0;
    if ((line[0] == 'P' || line[0] == 'p') && line[1] >= '1' && line[1] <= '4' && line[2] == '-')
        pad = (uint32_t)(line[1] - '1');
    const uint32_t start = t > s_live_next_free[pad] ? t : s_live_next_free[pad];
    // Near the array's limit, steps that have ended are squeezed out to make room. Running and
    // future steps keep their order, which matters because later steps override earlier ones on
    // the sticks.
    if (s_script_len > 254) {
        int k = 0;
        for (int i = 0; i < s_script_len; ++i)
            if (s_script[i].start + s_script[i].duration > t)
                s_script[k++] = s_script[i];
        s_script_len = k;
    }
    char entry[LIVE_LINE_MAX + 32];
    snprintf(entry, sizeof entry, "%lu:%s", (unsigned long)start, line);
    const int before = s_script_len;
    pad_script_parse(entry);
    // A line that added no step must not delay the next one, and the last step's duration is only
    // this line's if one was added.
    if (s_script_len > before)
        s_live_next_free[pad] = start + s_script[s_script_len - 1].duration + 200;
    fprintf(stderr, "  PAD: live \"%s\" at t=%lu ms\n", line, (unsigned long)start);
}

// Follows a growing file: each poll reopens it and resumes at s_live_offset, so text can be
// appended while the program runs. A file that does not exist yet is simply tried again at the
// next poll.
void pad_live_poll(uint32_t t)
{
    if (!s_live_read) {
        s_live_read = 1;
        const char *v = getenv("RECOMP_PAD_LIVE");
        if (v && *v) {
            s_live_path = strdup(v);
            fprintf(stderr, "  PAD: live input from %s\n", v);
        }
    }
    if (!s_live_path)
        return;
    if (s_live_polled && t - s_live_last_poll < LIVE_POLL_MS)
        return;
    s_live_polled = 1;
    s_live_last_poll = t;
    FILE *f = fopen(s_live_path, "rb");
    if (!f)
        return;
    if (fseek(f, s_live_offset, SEEK_SET) != 0) {
        fclose(f);
        return;
    }
    char *line = s_live_line;
    int &line_len = s_live_line_len;
    int c;
    while ((c = fgetc(f)) != EOF) {
        // Counted even for characters dropped from an overlong line, so the next poll does not
        // read them again.
        ++s_live_offset;
        // Either character ends a line; the empty line between CR and LF is skipped by the length
        // check.
        if (c == '\n' || c == '\r') {
            line[line_len] = 0;
            if (line_len)
                live_line(line, t);
            line_len = 0;
        } else if (line_len < LIVE_LINE_MAX) {
            line[line_len++] = (char)c;
        }
    }
    fclose(f);
}

void pad_script_apply(uint32_t pad, xid_gamepad_report *r)
{
    if (s_script_len < 0) {
        script_read();
        s_script_t0 = s_now_ms();
    }
    const uint32_t t = s_now_ms() - s_script_t0;
    pad_live_poll(t);
    for (int i = 0; i < s_script_len; ++i) {
        pad_script_step &st = s_script[i];
        // The start is tested first so that the difference cannot wrap. A step at 1000 for 150 ms
        // covers t from 1000 to 1149.
        if (st.pad != pad || t < st.start || t - st.start >= st.duration)
            continue;
        if (!st.announced) {
            st.announced = 1;
            fprintf(stderr, "  PAD: t=%lu ms step %d (digital 0x%02X analog 0x%02X)\n", (unsigned long)t, i,
                    st.digital, st.analog);
        }
        r->buttons = (uint16_t)(r->buttons | st.digital);
        for (int b = 0; b < 8; ++b)
            if (st.analog & (1u << b))
                r->analog[b] = 255;
        // Buttons add to the host's state, but a stick flag replaces the axis value. With both
        // directions set, the first flag wins: lleft+lright gives right.
        for (int a = 0; a < 4; ++a) {
            const stick_axis &ax = k_stick_axes[a];
            if (st.stick & ax.first)
                r->thumbs[a] = ax.first_value;
            else if (st.stick & ax.second)
                r->thumbs[a] = (int16_t)-ax.first_value;
        }
    }
}

// ---- Control requests ---------------------------------------------------------------------

int reply_copy(const usb_setup_packet *s, uint8_t *reply, int capacity, const void *src, int size)
{
    // The reply is cut to the smallest of the data, the buffer and the length the host asked for.
    // A request for 8 bytes of the 18-byte device descriptor gets its first 8.
    int n = size;
    if (n > capacity)
        n = capacity;
    if (n > (int)s->length)
        n = (int)s->length;
    if (n < 0)
        n = 0;
    if (n)
        memcpy(reply, src, (size_t)n);
    return n;
}

} // namespace

// Returns the number of reply bytes, 0 for a request accepted without data, or -1 for one refused.
// Bits 5 and 6 of the request type choose between standard, class and vendor requests. A null
// reply is accepted only with no capacity.
int usb_gamepad_control(uint32_t pad, const usb_setup_packet *s, uint8_t *reply, int capacity)
{
    pad &= 3;
    if (!s || (!reply && capacity > 0))
        return -1;
    const int to_host = (s->request_type & 0x80) != 0;
    const uint8_t desc_type = (uint8_t)(s->value >> 8);
    switch ((s->request_type >> 5) & 3) {
    case 0:  // standard
        switch (s->request) {
        case 0: {
            const uint8_t status[2] = {0, 0};
            if (!to_host || capacity < 2)
                return -1;
            return reply_copy(s, reply, capacity, status, 2);
        }
        // Clear feature, set feature and set interface are acknowledged but change nothing.
        case 1:
        case 3:
        case 11:
            return 0;
        case 5:
            s_address[pad] = (uint8_t)(s->value & 0x7F);
            return 0;
        case 6:
            if (desc_type == 1)
                return reply_copy(s, reply, capacity, k_device_desc, sizeof k_device_desc);
            if (desc_type == 2)
                return reply_copy(s, reply, capacity, k_config_desc, sizeof k_config_desc);
            return -1;
        case 8:
            if (!to_host || capacity < 1)
                return -1;
            return reply_copy(s, reply, capacity, &s_configuration[pad], 1);
        case 9:
            s_configuration[pad] = (uint8_t)(s->value & 0xFF);
            return 0;
        default:
            return -1;
        }
    case 1: {  // class
        if (!to_host || s->request != 0x01)
            return -1;
        // Built afresh by usb_gamepad_report, so a control read also shows presses and script
        // steps.
        xid_gamepad_report r;
        if (usb_gamepad_report(pad, &r, sizeof r) != USB_GAMEPAD_REPORT_SIZE)
            return -1;
        return reply_copy(s, reply, capacity, &r, sizeof r);
    }
    case 2:  // vendor
        if (!to_host)
            return 0;
        if (s->request == 0x06 && desc_type == 0x42)
            return reply_copy(s, reply, capacity, k_xid_desc, sizeof k_xid_desc);
        if (s->request == 0x01 && desc_type == 1)
            return reply_copy(s, reply, capacity, k_input_caps, sizeof k_input_caps);
        if (s->request == 0x01 && desc_type == 2)
            return reply_copy(s, reply, capacity, k_output_caps, sizeof k_output_caps);
        return -1;
    default:
        return -1;
    }
}

namespace {
// RECOMP_INPUT_DIAG: at most once a second, what pad 0 reads and where the
// keyboard stands.
void input_diag(void)
{
    if (s_diag < 0)
        s_diag = getenv("RECOMP_INPUT_DIAG") != nullptr;
    if (!s_diag)
        return;
    const uint32_t now = s_now_ms();
    if (s_diag_said && now - s_diag_last_ms < 1000)
        return;
    s_diag_said = 1;
    s_diag_last_ms = now;
    // Filled in by the call below; unless that returns 0, the buttons are printed as 0.
    xinput_pad_state st;
    const uint32_t r = xbox_InputGetState(0, &st);
    fprintf(stderr, "  [INPUT] kbd_env=%d window_has_RETURN=%d InputGetState=%lu buttons=0x%04X\n",
            getenv("RECOMP_KEYBOARD") != nullptr, xbox_FramebufferKeyDown(0x0D), (unsigned long)r,
            r == 0 ? st.buttons : 0u);
}
} // namespace

int usb_gamepad_report(uint32_t pad, xid_gamepad_report *out, int size)
{
    if (!s_press_read)
        press_read();
    if (!out || size < USB_GAMEPAD_REPORT_SIZE)
        return 0;
    pad &= 3;
    memset(out, 0, sizeof *out);
    out->length = USB_GAMEPAD_REPORT_SIZE;
    input_diag();
    const uint8_t press = pad == 0 ? press_now() : 0;
    xinput_pad_state st;
    // When the host pad cannot be read the report stays neutral but is still delivered, so scripts
    // work without a pad.
    if (xbox_InputGetState(pad, &st) == 0) {
        out->buttons = st.buttons;
        memcpy(out->analog, st.analog, sizeof out->analog);
        memcpy(out->thumbs, st.thumbs, sizeof out->thumbs);
    }
    // Must follow the copy above, which would overwrite the press.
    out->buttons = (uint16_t)(out->buttons | press);
    pad_script_apply(pad, out);
    return USB_GAMEPAD_REPORT_SIZE;
}

uint8_t usb_gamepad_address(uint32_t pad) { return s_address[pad & 3]; }

int usb_gamepad_configured(uint32_t pad) { return s_configuration[pad & 3] != 0; }

// Null restores the host clock. Start times already taken belong to the old clock, so switch
// before the first report or reset afterwards.
void usb_gamepad_set_clock(uint32_t (*now_ms)(void)) { s_now_ms = now_ms ? now_ms : host_ms; }

// The next report reads the environment again, restarts script time and reads the live file from
// its beginning. The chosen clock stays.
void usb_gamepad_reset(void)
{
    memset(s_address, 0, sizeof s_address);
    memset(s_configuration, 0, sizeof s_configuration);
    s_press_read = s_press_on = 0;
    s_diag = -1;
    s_diag_said = 0;
    s_script_len = -1;
    s_live_read = 0;
    free(s_live_path);
    s_live_path = nullptr;
    s_live_offset = 0;
    s_live_polled = 0;
    s_live_line_len = 0;
    memset(s_live_next_free, 0, sizeof s_live_next_free);
}
