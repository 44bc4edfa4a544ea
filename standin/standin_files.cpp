// The stand-in's "files" scenario, in the form of translated code (see
// standin_files.h). Kernel calls go through the image's import slots.
#include "standin/standin_files.h"

#include <cstdio>
#include <cstring>

#include "standin/standin_guest.h"

enum : uint32_t {
    SLOT_NT_CLOSE = 0x0002103Cu,
    SLOT_NT_CREATE_EVENT = 0x00021040u,
    SLOT_NT_CREATE_FILE = 0x00021044u,
    SLOT_NT_READ_FILE = 0x00021048u,
    SLOT_NT_WAIT_FOR_SINGLE_OBJECT = 0x00021098u,
    SLOT_NT_OPEN_FILE = 0x000210E0u,
    SLOT_NT_WRITE_FILE = 0x000210E4u,
    SLOT_NT_FLUSH_BUFFERS_FILE = 0x000210E8u,

    // The frame below ebp.
    FRAME_BYTES = 512,
    TEXT_OFFSET = 0,      // 128 bytes of message text
    NAME_OFFSET = 128,    // 64 bytes of object name
    STRING_OFFSET = 192,  // counted string {u16, u16, u32}
    OA_OFFSET = 200,      // OBJECT_ATTRIBUTES {root, name, attributes}
    IOSB_OFFSET = 212,    // IO_STATUS_BLOCK {status, information}
    HANDLE_OFFSET = 220,  // file handle word
    EVENT_OFFSET = 224,   // event handle word
    OFFSET_OFFSET = 232,  // 64-bit byte offset
    DATA_OFFSET = 256,    // 128 bytes of file data
    SAVE_OFFSET = 384,    // 64 bytes of save data

    APC_COUNT_VA = 0x00023F10u,  // the completion routine's count (zero-filled data)
    APC_SEEN_VA = 0x00023F14u,   // the status block it was given

    GENERIC_READ = 0x80000000u,
    GENERIC_WRITE = 0x40000000u,
    SYNCHRONIZE = 0x00100000u,
    FILE_OPEN = 1,
    FILE_OVERWRITE_IF = 5,
    FILE_SYNCHRONOUS_IO_NONALERT = 0x20,
    FILE_NON_DIRECTORY_FILE = 0x40,
    OBJ_CASE_INSENSITIVE = 0x40,
    STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u,
    SAVE_BYTES = 48,
};

static const char k_media_head[] = "MARLUNE TARGET RANGE DATA 1\n";


// Points the frame's OBJECT_ATTRIBUTES at name.
static uint32_t object_attributes(uint32_t frame, const char *name)
{
    const uint32_t text = frame + NAME_OFFSET, str = frame + STRING_OFFSET, oa = frame + OA_OFFSET;
    sg_text(text, name);
    sg_wr16(str, (uint16_t)strlen(name));
    sg_wr16(str + 2, (uint16_t)(strlen(name) + 1));
    sg_wr32(str + 4, text);
    sg_wr32(oa, 0);
    sg_wr32(oa + 4, str);
    sg_wr32(oa + 8, OBJ_CASE_INSENSITIVE);
    return oa;
}

// NtCreateFile(&handle, access, oa, &iosb, 0, 0, 0, disposition, options).
static uint32_t create_file(uint32_t frame, const char *name, uint32_t access, uint32_t disposition,
                            uint32_t options, uint32_t return_address)
{
    const uint32_t oa = object_attributes(frame, name);
    sg_wr32(frame + HANDLE_OFFSET, 0);
    sg_push(options);
    sg_push(disposition);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(frame + IOSB_OFFSET);
    sg_push(oa);
    sg_push(access);
    sg_push(frame + HANDLE_OFFSET);
    return sg_kcall(SLOT_NT_CREATE_FILE, return_address);
}

// NtReadFile / NtWriteFile(handle, event, apc, context, &iosb, buffer, length, offset).
static uint32_t transfer(uint32_t slot, uint32_t frame, uint32_t handle, uint32_t event, uint32_t apc,
                         uint32_t buffer, uint32_t length, uint32_t offset_va, uint32_t return_address)
{
    sg_wr32(frame + IOSB_OFFSET, 0xFFFFFFFFu);
    sg_wr32(frame + IOSB_OFFSET + 4, 0xFFFFFFFFu);
    sg_push(offset_va);
    sg_push(length);
    sg_push(buffer);
    sg_push(frame + IOSB_OFFSET);
    sg_push(apc ? 0x5A5A0000u : 0);
    sg_push(apc);
    sg_push(event);
    sg_push(handle);
    return sg_kcall(slot, return_address);
}

static void close_handle(uint32_t handle, uint32_t return_address)
{
    sg_push(handle);
    sg_kcall(SLOT_NT_CLOSE, return_address);
}

uint32_t standin_read_file(uint32_t frame, const char *name, uint32_t buffer, uint32_t size, uint32_t return_address)
{
    if (create_file(frame, name, GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                    FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, return_address) != 0)
        return 0;
    const uint32_t file = sg_rd32(frame + HANDLE_OFFSET);
    const uint32_t status = transfer(SLOT_NT_READ_FILE, frame, file, 0, 0, buffer, size, 0, return_address + 8);
    const uint32_t got = status == 0 ? sg_rd32(frame + IOSB_OFFSET + 4) : 0;
    close_handle(file, return_address + 16);
    return got;
}

static int same_bytes(uint32_t va, const char *bytes, uint32_t n)
{
    return memcmp(g_xbox_mem_offset + va, bytes, n) == 0;
}

// The completion routine: counts itself and keeps the status block's address.
void sub_00014700(void)
{
    sg_enter();
    if (sg_arg(2) == 0x5A5A0000u)  // its context, past the saved ebp and the return address
        sg_wr32(APC_COUNT_VA, sg_rd32(APC_COUNT_VA) + 1);
    sg_wr32(APC_SEEN_VA, sg_arg(3));
    sg_leave();
    sg_ret(12);
}

// game main of the "files" scenario.
void sub_00014400(void)
{
    sg_enter();
    g_regs.esp -= FRAME_BYTES;
    const uint32_t frame = g_regs.esp;
    const uint32_t text = frame + TEXT_OFFSET, iosb = frame + IOSB_OFFSET, data = frame + DATA_OFFSET;
    const uint32_t save = frame + SAVE_OFFSET, offset = frame + OFFSET_OFFSET;
    sg_wr32(STANDIN_FAILURES_VA, 0);
    sg_wr32(APC_COUNT_VA, 0);
    const uint32_t head = (uint32_t)strlen(k_media_head);

    // The media file, read in sequence.
    uint32_t status = create_file(frame, "D:\\media\\range.dat", GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, 0x00014420);
    const uint32_t file = sg_rd32(frame + HANDLE_OFFSET);
    standin_check(status == 0 && file != 0 && sg_rd32(iosb) == 0 && sg_rd32(iosb + 4) == 1, "opening the media",
                  text, 0x00014428);
    status = transfer(SLOT_NT_READ_FILE, frame, file, 0, 0, data, 8, 0, 0x00014440);
    standin_check(status == 0 && sg_rd32(iosb + 4) == 8 && same_bytes(data, k_media_head, 8), "a plain read",
                  text, 0x00014448);
    status = transfer(SLOT_NT_READ_FILE, frame, file, 0, 0, data + 8, head - 8, 0, 0x00014450);
    standin_check(status == 0 && same_bytes(data, k_media_head, head), "the next read in sequence", text,
                  0x00014458);

    // At an offset: "ANGE" of "TARGET RANGE".
    sg_wr32(offset, 16);
    sg_wr32(offset + 4, 0);
    status = transfer(SLOT_NT_READ_FILE, frame, file, 0, 0, data, 4, offset, 0x00014470);
    standin_check(status == 0 && sg_rd32(iosb + 4) == 4 && same_bytes(data, "ANGE", 4), "a positioned read", text,
                  0x00014478);
    // ... which moved the position: the next plain read goes on from 20.
    status = transfer(SLOT_NT_READ_FILE, frame, file, 0, 0, data, 4, 0, 0x00014480);
    standin_check(status == 0 && same_bytes(data, " DAT", 4), "a read after the positioned read", text,
                  0x00014488);

    // With completion: an event and an APC.
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(frame + EVENT_OFFSET);
    sg_kcall(SLOT_NT_CREATE_EVENT, 0x000144A0);
    const uint32_t event = sg_rd32(frame + EVENT_OFFSET);
    sg_wr32(offset, 28);
    status = transfer(SLOT_NT_READ_FILE, frame, file, event, 0x00014700, data, 16, offset, 0x000144B0);
    standin_check(status == 0 && sg_rd32(iosb + 4) == 16 && same_bytes(data, "targets 8\nrounds", 16),
                  "a read with completion", text, 0x000144B8);
    standin_check(sg_rd32(APC_COUNT_VA) == 1 && sg_rd32(APC_SEEN_VA) == iosb, "its completion routine", text,
                  0x000144C0);
    sg_push(0);
    sg_push(0);
    sg_push(event);
    standin_check(sg_kcall(SLOT_NT_WAIT_FOR_SINGLE_OBJECT, 0x000144C8) == 0, "its event", text, 0x000144D0);
    // The end of the file.
    sg_wr32(offset, 47);
    status = transfer(SLOT_NT_READ_FILE, frame, file, event, 0, data, 16, offset, 0x000144E0);
    standin_check(status == 0xC0000011u && sg_rd32(iosb + 4) == 0, "a read at the end of the file", text,
                  0x000144E8);
    // A file handle is waitable.
    sg_push(0);
    sg_push(0);
    sg_push(file);
    standin_check(sg_kcall(SLOT_NT_WAIT_FOR_SINGLE_OBJECT, 0x000144F0) == 0, "a wait on the file", text, 0x000144F8);
    close_handle(event, 0x00014500);
    close_handle(file, 0x00014508);

    // A save: written, flushed, closed.
    for (uint32_t i = 0; i < SAVE_BYTES; i++)
        sg_wr8(save + i, (uint8_t)(0x30 + i));
    status = create_file(frame, "T:\\range.sav", GENERIC_WRITE | SYNCHRONIZE, FILE_OVERWRITE_IF,
                         FILE_SYNCHRONOUS_IO_NONALERT, 0x00014520);
    const uint32_t out = sg_rd32(frame + HANDLE_OFFSET);
    standin_check(status == 0 && out != 0, "creating the save", text, 0x00014528);
    status = transfer(SLOT_NT_WRITE_FILE, frame, out, 0, 0, save, SAVE_BYTES, 0, 0x00014530);
    standin_check(status == 0 && sg_rd32(iosb + 4) == SAVE_BYTES, "writing the save", text, 0x00014538);
    sg_push(iosb);
    sg_push(out);
    standin_check(sg_kcall(SLOT_NT_FLUSH_BUFFERS_FILE, 0x00014540) == 0, "flushing the save", text, 0x00014548);
    close_handle(out, 0x00014550);

    // Opened again in another case, by NtOpenFile(&handle, access, oa, &iosb, share, options).
    const uint32_t oa = object_attributes(frame, "t:\\RANGE.SAV");
    sg_push(FILE_SYNCHRONOUS_IO_NONALERT);
    sg_push(1);
    sg_push(iosb);
    sg_push(oa);
    sg_push(GENERIC_READ | SYNCHRONIZE);
    sg_push(frame + HANDLE_OFFSET);
    status = sg_kcall(SLOT_NT_OPEN_FILE, 0x00014570);
    const uint32_t in = sg_rd32(frame + HANDLE_OFFSET);
    standin_check(status == 0, "opening the save in another case", text, 0x00014578);
    status = transfer(SLOT_NT_READ_FILE, frame, in, 0, 0, data, 128, 0, 0x00014580);
    standin_check(status == 0 && sg_rd32(iosb + 4) == SAVE_BYTES &&
                      memcmp(g_xbox_mem_offset + data, g_xbox_mem_offset + save, SAVE_BYTES) == 0,
                  "reading the save back", text, 0x00014588);
    close_handle(in, 0x00014590);

    // What is not there, asked for twice.
    for (uint32_t i = 0; i < 2; i++) {
        status = create_file(frame, "D:\\media\\bonus.dat", GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                             FILE_SYNCHRONOUS_IO_NONALERT, 0x000145A0 + 16 * i);
        standin_check(status == STATUS_OBJECT_NAME_NOT_FOUND && sg_rd32(iosb) == STATUS_OBJECT_NAME_NOT_FOUND,
                      "a missing file", text, 0x000145A8 + 16 * i);
    }

    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        standin_say("standin: files ok\n", text, 0x000145C0);
    else
        standin_say("standin: files FAILED\n", text, 0x000145CC);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += FRAME_BYTES;
    sg_leave();
    sg_ret();
}
