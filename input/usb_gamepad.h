// The emulated USB gamepads behind the OHCI root-hub ports: up to four pads
// with the console's XID class interface. Control requests are answered from
// fixed descriptors; the 20-byte input report comes from the pad state of
// xinput_device, with a periodic synthetic press (RECOMP_PAD_PRESS), a fixed
// script (RECOMP_PAD_SCRIPT, text or @file) and lines appended to a live file
// (RECOMP_PAD_LIVE) on top. Everything runs on the OHCI controller thread.
#pragma once
#include <cstdint>

// The 8-byte SETUP packet of a control transfer.
#pragma pack(push, 1)
struct usb_setup_packet {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// The 20-byte input report.
struct xid_gamepad_report {
    uint8_t report_id;  // 0
    uint8_t length;     // 20
    uint16_t buttons;
    uint8_t analog[8];
    int16_t thumbs[4];  // left X, left Y, right X, right Y
};
#pragma pack(pop)
static_assert(sizeof(usb_setup_packet) == 8, "SETUP packet");
static_assert(sizeof(xid_gamepad_report) == 20, "input report");

enum { USB_GAMEPAD_REPORT_SIZE = 20, USB_GAMEPAD_MAX_PADS = 4 };

// Reply length of the request (at most min(capacity, request length)), or -1 for a STALL.
int usb_gamepad_control(uint32_t pad, const usb_setup_packet *setup, uint8_t *reply, int capacity);
// Builds the pad's input report: 20, or 0 when size < 20.
int usb_gamepad_report(uint32_t pad, xid_gamepad_report *out, int size);
// Address set by SET_ADDRESS and whether SET_CONFIGURATION chose a configuration (pad & 3).
uint8_t usb_gamepad_address(uint32_t pad);
int usb_gamepad_configured(uint32_t pad);

// Tests: the millisecond clock of presses and scripts (null: the host's
// monotonic clock), and forgetting addresses, settings, script and live file
// so that the next report reads the settings again.
void usb_gamepad_set_clock(uint32_t (*now_ms)(void));
void usb_gamepad_reset(void);
