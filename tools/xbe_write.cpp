// xbe_write: writes an executable image (XBE) from a line-based text description.
//
// usage: xbe_write DESCRIPTION OUTPUT [--key retail|debug] [--poke OFFSET=VALUE]... [--truncate BYTES]
//
// The options make broken variants of a good description: --key stores the entry point and the
// kernel thunk table address under the other key, --poke stores a little-endian u32 at a file
// offset after the image is built, --truncate cuts the file. The output is written to OUTPUT.tmp
// and renamed, so a failed run leaves no half-written image. Errors: one line on standard error
// ("xbe_write: FILE:LINE: what"), exit code 1.
//
// Description: one statement per line; '#' starts a comment (outside quotes). Numbers are C
// numbers (123, 0x7B, 0173). Text is in double quotes with \" \\ \n \t \xNN escapes. Where a
// statement takes an address or a u32, "@NAME" names a label instead (resolved at the end).
//
// Image statements (anywhere in the file):
//   base ADDR                   image base, where the headers are mapped (default 0x00010000)
//   entry ADDR                  entry point
//   key retail|debug            key of the entry point and thunk table address (default retail)
//   title "TEXT"                certificate title, stored as up to 40 UTF-16 units
//   title_id N  region N  media N  ratings N  disk N  version N  timestamp N
//                               certificate fields (game region, allowed media, ...)
//   init_flags N  stack_commit N  heap_reserve N  heap_commit N
//                               image header fields
//   debug_path "TEXT"           debug path name; its last component is also the debug file name
//                               (stored in ASCII and UTF-16)
//   library NAME MAJOR MINOR BUILD [FLAGS]
//                               a library version entry (NAME at most 8 characters); the entries
//                               named XBOXKRNL and XAPILIB are also the kernel and XAPI versions
//   poke OFFSET VALUE           like --poke
//   truncate BYTES              like --truncate
//
// Section statements:
//   section NAME VA VSIZE [exec] [write] [preload]
//                               starts a section; the data statements after it fill its raw
//                               data from VA upward; the raw size is the number of bytes written,
//                               and a raw size below VSIZE leaves the rest as zero-filled (BSS)
//   raw_size N                  record N as this section's raw size (the data written stays)
//   raw_offset N                record N as this section's raw file offset
//
// Data statements (inside a section):
//   bytes B B ...               single bytes
//   u8 V ...  u16 V ...  u32 V ...
//                               little-endian values (u32 may be @NAME)
//   fill BYTE COUNT             COUNT copies of BYTE (e.g. code placeholders: fill 0xCC 0x10000)
//   zero COUNT                  COUNT zero bytes
//   ascii "TEXT"  asciz "TEXT"  text without / with a terminating zero
//   utf16 "TEXT"                UTF-16 text with a terminating zero unit
//   align N                     zero bytes up to a multiple of N (of the address)
//   label NAME                  the current address is named NAME
//   thunk ORDINAL [NAME]        one kernel import slot, 0x80000000 | ORDINAL; consecutive thunk
//                               lines form the kernel thunk table, ended by a zero word
//   tls_begin  tls_end          the bounds of the TLS template (raw data start and end)
//   tls_index                   a u32 that receives the TLS index (its address goes to the directory)
//   tls_zero_fill N             the TLS zero-fill size (default 0)
//   tls_directory               the 24-byte TLS directory here; the image header points at it
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t ENTRY_KEY_RETAIL = 0xA8FC57ABu;
constexpr uint32_t ENTRY_KEY_DEBUG = 0x94859D4Bu;
constexpr uint32_t THUNK_KEY_RETAIL = 0x5B6D40B6u;
constexpr uint32_t THUNK_KEY_DEBUG = 0xEFB1F152u;

constexpr uint32_t IMAGE_HEADER_SIZE = 0x178;
constexpr uint32_t CERTIFICATE_SIZE = 0x1D0;
constexpr uint32_t SECTION_HEADER_SIZE = 56;
constexpr uint32_t RAW_ALIGN = 0x1000;

enum : uint32_t { SEC_WRITE = 1, SEC_PRELOAD = 2, SEC_EXEC = 4 };

struct fixup {
    int section;     // -1: image header field
    uint32_t offset; // within the section's data (or the file for -1)
    std::string label;
    int line;
};

struct section_desc {
    std::string name;
    uint32_t va = 0, vsize = 0, flags = 0;
    std::vector<uint8_t> data;
    int64_t raw_size_override = -1, raw_offset_override = -1;
};

struct library_desc {
    char name[8];
    uint16_t major, minor, build, flags;
};

struct poke_desc {
    uint64_t offset;
    uint32_t value;
};

struct label_desc {
    std::string name;
    uint32_t va;
};

struct image_desc {
    uint32_t base = 0x10000;
    uint32_t entry = 0;
    std::string entry_label;
    int debug_key = 0;
    std::vector<uint16_t> title;
    uint32_t title_id = 0, region = 0, media = 0, ratings = 0, disk = 0, version = 0, timestamp = 0;
    uint32_t init_flags = 0, stack_commit = 0x10000, heap_reserve = 0x100000, heap_commit = 0x1000;
    std::string debug_path;
    std::vector<library_desc> libraries;
    std::vector<section_desc> sections;
    std::vector<label_desc> labels;
    std::vector<fixup> fixups;
    std::vector<poke_desc> pokes;
    int64_t truncate = -1;
    // Thunk table: the address of its first slot, and whether the last data line was a thunk.
    int thunk_section = -1;
    uint32_t thunk_offset = 0;
    int in_thunks = 0;
    // TLS.
    int tls_dir_section = -1;
    uint32_t tls_dir_offset = 0;
    int have_tls_begin = 0, have_tls_end = 0, have_tls_index = 0;
    uint32_t tls_begin = 0, tls_end = 0, tls_index = 0, tls_zero_fill = 0;
};

const char *g_desc_name = "";

[[noreturn]] void fail(int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char msg[512];
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (line > 0)
        fprintf(stderr, "xbe_write: %s:%d: %s\n", g_desc_name, line, msg);
    else
        fprintf(stderr, "xbe_write: %s\n", msg);
    exit(1);
}

// ---- tokens -------------------------------------------------------------------------------

struct token {
    std::string text;
    int quoted;
};

std::vector<token> split_line(const char *s, int line)
{
    std::vector<token> out;
    while (*s) {
        if (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') {
            ++s;
            continue;
        }
        if (*s == '#')
            break;
        token t{"", 0};
        if (*s == '"') {
            t.quoted = 1;
            ++s;
            while (*s && *s != '"') {
                if (*s != '\\') {
                    t.text += *s++;
                    continue;
                }
                ++s;
                switch (*s) {
                case 'n': t.text += '\n'; ++s; break;
                case 't': t.text += '\t'; ++s; break;
                case '\\': t.text += '\\'; ++s; break;
                case '"': t.text += '"'; ++s; break;
                case 'x': {
                    char hex[3] = {0, 0, 0};
                    for (int i = 0; i < 2 && s[1 + i]; ++i)
                        hex[i] = s[1 + i];
                    char *end = nullptr;
                    unsigned long v = strtoul(hex, &end, 16);
                    if (end != hex + 2)
                        fail(line, "\\x needs two hex digits");
                    t.text += (char)v;
                    s += 3;
                    break;
                }
                default: fail(line, "unknown escape \\%c", *s ? *s : ' ');
                }
            }
            if (*s != '"')
                fail(line, "unterminated text");
            ++s;
        } else {
            while (*s && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n' && *s != '#')
                t.text += *s++;
        }
        out.push_back(t);
    }
    return out;
}

uint64_t parse_number(const token &t, uint64_t max, int line)
{
    if (t.quoted || t.text.empty())
        fail(line, "expected a number, got \"%s\"", t.text.c_str());
    const char *s = t.text.c_str();
    if (*s == '-')
        fail(line, "negative number %s", s);
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno || *end)
        fail(line, "bad number %s", s);
    if (v > max)
        fail(line, "number %s is too large (at most 0x%llX)", s, (unsigned long long)max);
    return v;
}

std::vector<uint16_t> utf8_to_utf16(const std::string &s, int line)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp;
        int len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            fail(line, "text is not UTF-8");
        }
        if (i + len > s.size())
            fail(line, "text is not UTF-8");
        for (int k = 1; k < len; ++k) {
            uint8_t cc = (uint8_t)s[i + k];
            if ((cc & 0xC0) != 0x80)
                fail(line, "text is not UTF-8");
            cp = (cp << 6) | (cc & 0x3F);
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back((uint16_t)(0xD800 | (cp >> 10)));
            out.push_back((uint16_t)(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back((uint16_t)cp);
        }
    }
    return out;
}

// ---- building -------------------------------------------------------------------------------

section_desc &current_section(image_desc &d, int line, const char *what)
{
    if (d.sections.empty())
        fail(line, "%s outside a section", what);
    return d.sections.back();
}

uint32_t current_va(const section_desc &s) { return s.va + (uint32_t)s.data.size(); }

void put_u32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back((uint8_t)(x >> (8 * i)));
}

void store_u32(uint8_t *p, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(x >> (8 * i));
}

void store_u16(uint8_t *p, uint16_t x)
{
    p[0] = (uint8_t)x;
    p[1] = (uint8_t)(x >> 8);
}

// A u32 operand of a data statement: a number, or a label resolved at the end.
void emit_u32_operand(image_desc &d, section_desc &s, const token &t, int line)
{
    if (!t.quoted && !t.text.empty() && t.text[0] == '@') {
        d.fixups.push_back({(int)d.sections.size() - 1, (uint32_t)s.data.size(), t.text.substr(1), line});
        put_u32(s.data, 0);
    } else {
        put_u32(s.data, (uint32_t)parse_number(t, 0xFFFFFFFFull, line));
    }
}

void define_label(image_desc &d, const std::string &name, uint32_t va, int line)
{
    for (const label_desc &l : d.labels)
        if (l.name == name)
            fail(line, "label %s defined twice", name.c_str());
    d.labels.push_back({name, va});
}

void need_args(const std::vector<token> &t, size_t min, size_t max, int line)
{
    if (t.size() - 1 < min || t.size() - 1 > max)
        fail(line, "%s takes %zu to %zu arguments", t[0].text.c_str(), min, max);
}

void parse_statement(image_desc &d, const std::vector<token> &t, int line)
{
    const std::string &k = t[0].text;
    if (t[0].quoted)
        fail(line, "a statement cannot start with text");
    const int was_thunk = d.in_thunks;
    d.in_thunks = 0;
    // The thunk table ends with a zero word before any other statement of the same section.
    if (was_thunk && k != "thunk")
        put_u32(d.sections.back().data, 0);

    if (k == "base") {
        need_args(t, 1, 1, line);
        d.base = (uint32_t)parse_number(t[1], 0xFFFFFFFFull, line);
    } else if (k == "entry") {
        need_args(t, 1, 1, line);
        if (!t[1].quoted && !t[1].text.empty() && t[1].text[0] == '@')
            d.entry_label = t[1].text.substr(1);
        else
            d.entry = (uint32_t)parse_number(t[1], 0xFFFFFFFFull, line);
    } else if (k == "key") {
        need_args(t, 1, 1, line);
        if (t[1].text == "retail")
            d.debug_key = 0;
        else if (t[1].text == "debug")
            d.debug_key = 1;
        else
            fail(line, "key is retail or debug");
    } else if (k == "title") {
        need_args(t, 1, 1, line);
        d.title = utf8_to_utf16(t[1].text, line);
        if (d.title.size() > 40)
            fail(line, "the title has %zu UTF-16 units; at most 40 fit", d.title.size());
    } else if (k == "title_id" || k == "region" || k == "media" || k == "ratings" || k == "disk" ||
               k == "version" || k == "timestamp" || k == "init_flags" || k == "stack_commit" ||
               k == "heap_reserve" || k == "heap_commit") {
        need_args(t, 1, 1, line);
        uint32_t v = (uint32_t)parse_number(t[1], 0xFFFFFFFFull, line);
        uint32_t *field = k == "title_id"       ? &d.title_id
                          : k == "region"       ? &d.region
                          : k == "media"        ? &d.media
                          : k == "ratings"      ? &d.ratings
                          : k == "disk"         ? &d.disk
                          : k == "version"      ? &d.version
                          : k == "timestamp"    ? &d.timestamp
                          : k == "init_flags"   ? &d.init_flags
                          : k == "stack_commit" ? &d.stack_commit
                          : k == "heap_reserve" ? &d.heap_reserve
                                                : &d.heap_commit;
        *field = v;
    } else if (k == "debug_path") {
        need_args(t, 1, 1, line);
        d.debug_path = t[1].text;
    } else if (k == "library") {
        need_args(t, 4, 5, line);
        if (t[1].text.empty() || t[1].text.size() > 8)
            fail(line, "a library name has 1 to 8 characters");
        library_desc lib{};
        memcpy(lib.name, t[1].text.data(), t[1].text.size());
        lib.major = (uint16_t)parse_number(t[2], 0xFFFF, line);
        lib.minor = (uint16_t)parse_number(t[3], 0xFFFF, line);
        lib.build = (uint16_t)parse_number(t[4], 0xFFFF, line);
        lib.flags = t.size() > 5 ? (uint16_t)parse_number(t[5], 0xFFFF, line) : 0;
        d.libraries.push_back(lib);
    } else if (k == "poke") {
        need_args(t, 2, 2, line);
        d.pokes.push_back({parse_number(t[1], 0xFFFFFFFFull, line), (uint32_t)parse_number(t[2], 0xFFFFFFFFull, line)});
    } else if (k == "truncate") {
        need_args(t, 1, 1, line);
        d.truncate = (int64_t)parse_number(t[1], 0x7FFFFFFFull, line);
    } else if (k == "section") {
        if (t.size() < 4)
            fail(line, "section NAME VA VSIZE [exec] [write] [preload]");
        section_desc s;
        s.name = t[1].text;
        s.va = (uint32_t)parse_number(t[2], 0xFFFFFFFFull, line);
        s.vsize = (uint32_t)parse_number(t[3], 0xFFFFFFFFull, line);
        for (size_t i = 4; i < t.size(); ++i) {
            if (t[i].text == "exec")
                s.flags |= SEC_EXEC;
            else if (t[i].text == "write")
                s.flags |= SEC_WRITE;
            else if (t[i].text == "preload")
                s.flags |= SEC_PRELOAD;
            else
                fail(line, "unknown section flag %s", t[i].text.c_str());
        }
        d.sections.push_back(s);
    } else if (k == "raw_size" || k == "raw_offset") {
        need_args(t, 1, 1, line);
        section_desc &s = current_section(d, line, k.c_str());
        int64_t v = (int64_t)parse_number(t[1], 0xFFFFFFFFull, line);
        (k == "raw_size" ? s.raw_size_override : s.raw_offset_override) = v;
    } else if (k == "bytes" || k == "u8" || k == "u16") {
        section_desc &s = current_section(d, line, k.c_str());
        const uint64_t max = k == "u16" ? 0xFFFF : 0xFF;
        for (size_t i = 1; i < t.size(); ++i) {
            uint64_t v = parse_number(t[i], max, line);
            s.data.push_back((uint8_t)v);
            if (k == "u16")
                s.data.push_back((uint8_t)(v >> 8));
        }
    } else if (k == "u32") {
        section_desc &s = current_section(d, line, k.c_str());
        for (size_t i = 1; i < t.size(); ++i)
            emit_u32_operand(d, s, t[i], line);
    } else if (k == "fill" || k == "zero") {
        section_desc &s = current_section(d, line, k.c_str());
        uint8_t byte = 0;
        uint64_t count;
        if (k == "fill") {
            need_args(t, 2, 2, line);
            byte = (uint8_t)parse_number(t[1], 0xFF, line);
            count = parse_number(t[2], 0x4000000, line);
        } else {
            need_args(t, 1, 1, line);
            count = parse_number(t[1], 0x4000000, line);
        }
        s.data.insert(s.data.end(), count, byte);
    } else if (k == "ascii" || k == "asciz") {
        need_args(t, 1, 1, line);
        section_desc &s = current_section(d, line, k.c_str());
        s.data.insert(s.data.end(), t[1].text.begin(), t[1].text.end());
        if (k == "asciz")
            s.data.push_back(0);
    } else if (k == "utf16") {
        need_args(t, 1, 1, line);
        section_desc &s = current_section(d, line, k.c_str());
        for (uint16_t u : utf8_to_utf16(t[1].text, line)) {
            s.data.push_back((uint8_t)u);
            s.data.push_back((uint8_t)(u >> 8));
        }
        s.data.push_back(0);
        s.data.push_back(0);
    } else if (k == "align") {
        need_args(t, 1, 1, line);
        section_desc &s = current_section(d, line, k.c_str());
        uint64_t a = parse_number(t[1], 0x10000, line);
        if (a == 0 || (a & (a - 1)))
            fail(line, "align takes a power of two");
        while (current_va(s) % a)
            s.data.push_back(0);
    } else if (k == "label") {
        need_args(t, 1, 1, line);
        section_desc &s = current_section(d, line, k.c_str());
        define_label(d, t[1].text, current_va(s), line);
    } else if (k == "thunk") {
        need_args(t, 1, 2, line);
        section_desc &s = current_section(d, line, k.c_str());
        uint32_t ord = (uint32_t)parse_number(t[1], 0xFFFF, line);
        if (ord == 0)
            fail(line, "kernel ordinals start at 1");
        if (!was_thunk) {
            if (d.thunk_section >= 0)
                fail(line, "a second kernel thunk table");
            d.thunk_section = (int)d.sections.size() - 1;
            d.thunk_offset = (uint32_t)s.data.size();
        }
        put_u32(s.data, 0x80000000u | ord);
        d.in_thunks = 1;
    } else if (k == "tls_begin" || k == "tls_end" || k == "tls_index") {
        need_args(t, 0, 0, line);
        section_desc &s = current_section(d, line, k.c_str());
        if (k == "tls_begin") {
            d.tls_begin = current_va(s);
            d.have_tls_begin = 1;
        } else if (k == "tls_end") {
            d.tls_end = current_va(s);
            d.have_tls_end = 1;
        } else {
            d.tls_index = current_va(s);
            d.have_tls_index = 1;
            put_u32(s.data, 0);
        }
    } else if (k == "tls_zero_fill") {
        need_args(t, 1, 1, line);
        d.tls_zero_fill = (uint32_t)parse_number(t[1], 0xFFFFFFFFull, line);
    } else if (k == "tls_directory") {
        need_args(t, 0, 0, line);
        section_desc &s = current_section(d, line, k.c_str());
        if (d.tls_dir_section >= 0)
            fail(line, "a second TLS directory");
        d.tls_dir_section = (int)d.sections.size() - 1;
        d.tls_dir_offset = (uint32_t)s.data.size();
        s.data.insert(s.data.end(), 24, 0);
    } else {
        fail(line, "unknown statement %s", k.c_str());
    }
}

int find_label(const image_desc &d, const std::string &name, uint32_t *va)
{
    for (const label_desc &l : d.labels)
        if (l.name == name) {
            *va = l.va;
            return 1;
        }
    return 0;
}

uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// Lays the image out: headers (image header, certificate, section headers, shared-page counts,
// section names, library versions, debug names) from file offset 0, then each section's raw
// data at the next page boundary.
std::vector<uint8_t> build_image(image_desc &d)
{
    if (d.in_thunks)
        put_u32(d.sections.back().data, 0);
    for (const fixup &f : d.fixups) {
        uint32_t va;
        if (!find_label(d, f.label, &va))
            fail(f.line, "unknown label %s", f.label.c_str());
        store_u32(d.sections[f.section].data.data() + f.offset, va);
    }
    if (!d.entry_label.empty() && !find_label(d, d.entry_label, &d.entry))
        fail(0, "%s: unknown entry label %s", g_desc_name, d.entry_label.c_str());
    if (d.tls_dir_section >= 0) {
        if (!d.have_tls_begin || !d.have_tls_end)
            fail(0, "%s: tls_directory needs tls_begin and tls_end", g_desc_name);
        uint8_t *p = d.sections[d.tls_dir_section].data.data() + d.tls_dir_offset;
        store_u32(p + 0, d.tls_begin);
        store_u32(p + 4, d.tls_end);
        store_u32(p + 8, d.have_tls_index ? d.tls_index : 0);
        store_u32(p + 12, 0);
        store_u32(p + 16, d.tls_zero_fill);
        store_u32(p + 20, 0);
    }

    const uint32_t n = (uint32_t)d.sections.size();
    uint32_t off = IMAGE_HEADER_SIZE;
    const uint32_t cert_off = off;
    off += CERTIFICATE_SIZE;
    const uint32_t sh_off = off;
    off += n * SECTION_HEADER_SIZE;
    const uint32_t counts_off = off;
    off += (n + 1) * 2;
    std::vector<uint32_t> name_off(n);
    for (uint32_t i = 0; i < n; ++i) {
        name_off[i] = off;
        off += (uint32_t)d.sections[i].name.size() + 1;
    }
    off = align_up(off, 4);
    const uint32_t lib_off = off;
    off += (uint32_t)d.libraries.size() * 16;
    std::string file_name = d.debug_path;
    size_t slash = file_name.find_last_of("\\/");
    if (slash != std::string::npos)
        file_name = file_name.substr(slash + 1);
    const std::vector<uint16_t> file_name16 = utf8_to_utf16(file_name, 0);
    uint32_t uname_off = 0, path_off = 0, fname_off = 0;
    if (!d.debug_path.empty()) {
        uname_off = off;
        off += (uint32_t)(file_name16.size() + 1) * 2;
        path_off = off;
        off += (uint32_t)d.debug_path.size() + 1;
        fname_off = path_off + (uint32_t)(d.debug_path.size() - file_name.size());
    }
    const uint32_t header_size = align_up(off, 4);

    // Sections never start inside the mapped headers.
    for (const section_desc &s : d.sections)
        if ((uint64_t)s.va < (uint64_t)d.base + header_size && (uint64_t)s.va + s.vsize > d.base)
            fail(0, "%s: section %s at 0x%08X lies inside the headers (0x%08X..0x%08X)", g_desc_name,
                 s.name.c_str(), s.va, d.base, d.base + header_size);

    std::vector<uint32_t> raw_off(n);
    uint64_t file_end = align_up(header_size, RAW_ALIGN);
    for (uint32_t i = 0; i < n; ++i) {
        raw_off[i] = (uint32_t)file_end;
        file_end = (file_end + d.sections[i].data.size() + RAW_ALIGN - 1) & ~(uint64_t)(RAW_ALIGN - 1);
        if (file_end > 0x7FFFFFFFu)
            fail(0, "%s: the image would be larger than 2 GB", g_desc_name);
    }
    std::vector<uint8_t> img((size_t)file_end, 0);
    uint8_t *h = img.data();
    const auto va_of = [&](uint32_t file_offset) { return d.base + file_offset; };

    uint64_t image_end = (uint64_t)d.base + header_size;
    for (const section_desc &s : d.sections)
        if ((uint64_t)s.va + s.vsize > image_end)
            image_end = (uint64_t)s.va + s.vsize;

    memcpy(h, "XBEH", 4);
    store_u32(h + 0x104, d.base);
    store_u32(h + 0x108, header_size);
    store_u32(h + 0x10C, (uint32_t)(image_end - d.base));
    store_u32(h + 0x110, IMAGE_HEADER_SIZE);
    store_u32(h + 0x114, d.timestamp);
    store_u32(h + 0x118, va_of(cert_off));
    store_u32(h + 0x11C, n);
    store_u32(h + 0x120, va_of(sh_off));
    store_u32(h + 0x124, d.init_flags);
    store_u32(h + 0x128, d.entry ^ (d.debug_key ? ENTRY_KEY_DEBUG : ENTRY_KEY_RETAIL));
    uint32_t tls_dir_va = 0;
    if (d.tls_dir_section >= 0)
        tls_dir_va = d.sections[d.tls_dir_section].va + d.tls_dir_offset;
    store_u32(h + 0x12C, tls_dir_va);
    store_u32(h + 0x130, d.stack_commit);
    store_u32(h + 0x134, d.heap_reserve);
    store_u32(h + 0x138, d.heap_commit);
    store_u32(h + 0x13C, d.base);
    store_u32(h + 0x140, (uint32_t)(image_end - d.base));
    store_u32(h + 0x148, d.timestamp);
    if (!d.debug_path.empty()) {
        store_u32(h + 0x14C, va_of(path_off));
        store_u32(h + 0x150, va_of(fname_off));
        store_u32(h + 0x154, va_of(uname_off));
    }
    uint32_t thunk_va = 0;
    if (d.thunk_section >= 0)
        thunk_va = d.sections[d.thunk_section].va + d.thunk_offset;
    store_u32(h + 0x158, thunk_va ^ (d.debug_key ? THUNK_KEY_DEBUG : THUNK_KEY_RETAIL));
    store_u32(h + 0x160, (uint32_t)d.libraries.size());
    store_u32(h + 0x164, d.libraries.empty() ? 0 : va_of(lib_off));
    for (size_t i = 0; i < d.libraries.size(); ++i) {
        uint8_t *p = h + lib_off + 16 * i;
        const library_desc &l = d.libraries[i];
        memcpy(p, l.name, 8);
        store_u16(p + 8, l.major);
        store_u16(p + 10, l.minor);
        store_u16(p + 12, l.build);
        store_u16(p + 14, l.flags);
        if (!memcmp(l.name, "XBOXKRNL", 8))
            store_u32(h + 0x168, va_of(lib_off + 16 * (uint32_t)i));
        if (!memcmp(l.name, "XAPILIB\0", 8))
            store_u32(h + 0x16C, va_of(lib_off + 16 * (uint32_t)i));
    }

    uint8_t *c = h + cert_off;
    store_u32(c + 0x00, CERTIFICATE_SIZE);
    store_u32(c + 0x04, d.timestamp);
    store_u32(c + 0x08, d.title_id);
    for (size_t i = 0; i < d.title.size(); ++i)
        store_u16(c + 0x0C + 2 * i, d.title[i]);
    store_u32(c + 0x9C, d.media);
    store_u32(c + 0xA0, d.region);
    store_u32(c + 0xA4, d.ratings);
    store_u32(c + 0xA8, d.disk);
    store_u32(c + 0xAC, d.version);

    for (uint32_t i = 0; i < n; ++i) {
        const section_desc &s = d.sections[i];
        uint8_t *p = h + sh_off + SECTION_HEADER_SIZE * i;
        store_u32(p + 0, s.flags);
        store_u32(p + 4, s.va);
        store_u32(p + 8, s.vsize);
        store_u32(p + 12, s.raw_offset_override >= 0 ? (uint32_t)s.raw_offset_override : raw_off[i]);
        store_u32(p + 16, s.raw_size_override >= 0 ? (uint32_t)s.raw_size_override : (uint32_t)s.data.size());
        store_u32(p + 20, va_of(name_off[i]));
        store_u32(p + 28, va_of(counts_off + 2 * i));
        store_u32(p + 32, va_of(counts_off + 2 * (i + 1)));
        memcpy(h + name_off[i], s.name.c_str(), s.name.size() + 1);
        if (!s.data.empty())
            memcpy(h + raw_off[i], s.data.data(), s.data.size());
    }
    if (!d.debug_path.empty()) {
        for (size_t i = 0; i < file_name16.size(); ++i)
            store_u16(h + uname_off + 2 * i, file_name16[i]);
        memcpy(h + path_off, d.debug_path.c_str(), d.debug_path.size() + 1);
    }

    for (const poke_desc &p : d.pokes) {
        if (p.offset + 4 > img.size())
            fail(0, "poke at 0x%llX lies past the %zu-byte image", (unsigned long long)p.offset, img.size());
        store_u32(img.data() + p.offset, p.value);
    }
    if (d.truncate >= 0 && (uint64_t)d.truncate < img.size())
        img.resize((size_t)d.truncate);
    return img;
}

void read_description(image_desc &d, const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        fail(0, "cannot open %s: %s", path, strerror(errno));
    char buf[4096];
    int line = 0;
    while (fgets(buf, sizeof buf, f)) {
        ++line;
        if (!strchr(buf, '\n') && !feof(f))
            fail(line, "line longer than %zu characters", sizeof buf - 2);
        std::vector<token> t = split_line(buf, line);
        if (!t.empty())
            parse_statement(d, t, line);
    }
    if (ferror(f))
        fail(0, "cannot read %s: %s", path, strerror(errno));
    fclose(f);
}

void write_file(const char *path, const std::vector<uint8_t> &img)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        fail(0, "cannot create %s: %s", tmp.c_str(), strerror(errno));
    int ok = (img.empty() || fwrite(img.data(), 1, img.size(), f) == img.size());
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        int e = errno;
        remove(tmp.c_str());
        fail(0, "cannot write %s: %s", path, strerror(e));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DESCRIPTION OUTPUT [--key retail|debug] [--poke OFFSET=VALUE]... "
                        "[--truncate BYTES]\n", argv[0]);
        return 1;
    }
    g_desc_name = argv[1];
    image_desc d;
    read_description(d, argv[1]);
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a != "--key" && a != "--poke" && a != "--truncate")
            fail(0, "unknown option %s", a.c_str());
        if (i + 1 >= argc)
            fail(0, "%s needs a value", a.c_str());
        const std::string v = argv[++i];
        if (a == "--key") {
            if (v != "retail" && v != "debug")
                fail(0, "--key is retail or debug");
            d.debug_key = v == "debug";
        } else if (a == "--poke") {
            size_t eq = v.find('=');
            if (eq == std::string::npos)
                fail(0, "--poke takes OFFSET=VALUE");
            d.pokes.push_back({parse_number({v.substr(0, eq), 0}, 0xFFFFFFFFull, 0),
                               (uint32_t)parse_number({v.substr(eq + 1), 0}, 0xFFFFFFFFull, 0)});
        } else {
            d.truncate = (int64_t)parse_number({v, 0}, 0x7FFFFFFFull, 0);
        }
    }
    std::vector<uint8_t> img = build_image(d);
    write_file(argv[2], img);
    return 0;
}
