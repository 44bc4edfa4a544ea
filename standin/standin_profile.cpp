// The stand-in title's game profile.
#include "guest/marlune_profile.h"
#include "views/brakk_hooks.h"

extern const game_profile k_standin;

// Direct3D addresses stay 0 until the stand-in's image carries those
// routines; the board library's are the stand-in's own (standin_board.h).
const game_profile k_standin = {
    .short_name = "standin",
    .console_title = 0,
    .title = "Marlune Target Range",
    .image_file = "standin.xbe",
    .entry_address = 0x00011000,
    .env_prefix = "STANDIN",
    .save_folder_name = "standin-recomp",
    .launch_image = nullptr,
    .backup_read = 0x0001A100,
    .backup_write = 0x0001A120,
    .eeprom_read = 0x0001A140,
    .eeprom_write = 0x0001A160,
    .clock_read = 0x0001A180,
    .jvs_send = 0x0001A1A0,
    .jvs_receive = 0x0001A1C0,
    .jvs_sense_line = 0x0001A1E0,
    .jamma_firmware_load = 0x0001A200,
    .dip_switch_read = 0x0001A220,
    .devunit_probe = 0,
    .devunit_flag = 0,
    .reserved0 = 0,
    .d3d_block_on_time = 0x00012FC0,
    .d3d_device_global = 0x00023DA8,
    .kickoff_return_address = 0x00012FC5,
    .kickoff_routine = 0x00012F80,
    .xlaunch_new_image = 0x00011900,
    .device_head_offset = 0,
    .device_semaphore_offset = 0,
    .no_antialiasing = 0,
    .display_options = {{nullptr, 2, "640x480", "2"}},
    .jvs_identity = nullptr,
    .jvs_players = 2,
    .jvs_switch_bytes = 2,
    .jvs_coin_slots = 2,
    .jvs_analog_channels = 8,
    .jvs_gun_channels = 2,
    .trigger_bits = 0x0200,
    .reload_bits = 0x0180,
    .extra_button_bits = 0x0000,
    .pedal_bits = 0x0000,
    .backup_calibration_offset = 0,
    .eeprom_calibration_offset = 144,
    .default_calibration = {0, 101, -126, 0, -10, -8, 92, 0, 0, -99},
    .gun_reference = {75.5f, 319.5f, 563.5f, 53.5f, 236.5f, 419.5f, 1.0f, 1.0f, 640.0f, 480.0f},
    .immersive_units = 7.5f,
    .lazy_flips = 0,
    .no_alpha_test = 1,
    .zones_on = 1,
    .wide_default = 0,
    .lens_focal_length = 625.2f,
    .lens_parameters = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    // The scene's camera puts w at 1..20 (near plane 1, far 20): a vertex-program draw whose first
    // w is other than 1 is 3D, and the 2D bound stays below it.
    .extent_bound = 0.5f,
    .lens_switches = {1, 1, 1},
    // The title's screen regions (x = 240 and 400, y = 200 and 380), for the 16:9 view's anchors.
    .screen_zones = {{0.0f, 0.0f, 240.0f, 200.0f, 0xFFFF},
                     {240.0f, 0.0f, 400.0f, 200.0f, 0xFF00},
                     {400.0f, 0.0f, 640.0f, 200.0f, 0xFF01},
                     {0.0f, 200.0f, 240.0f, 380.0f, 0x00FF},
                     {240.0f, 200.0f, 400.0f, 380.0f, 0x0000},
                     {400.0f, 200.0f, 640.0f, 380.0f, 0x0001},
                     {0.0f, 380.0f, 240.0f, 480.0f, 0x01FF},
                     {240.0f, 380.0f, 400.0f, 480.0f, 0x0100},
                     {400.0f, 380.0f, 640.0f, 480.0f, 0x0101}},
    .zone_count = 9,
    .vr_aim_hook = brakk_vr_aim_set,
    .gun_test_allowed = 1,
    .vr_cull_hook = brakk_vr_cull_set,
    .lens_callbacks = {nullptr, nullptr},
    .scope_profile = nullptr,
    .init_hook = nullptr,
    .launch_data_filler = brakk_launch_data,
    .game_bytes = 135000,
};

const game_profile *marlune_game(void)
{
    return &k_standin;
}
