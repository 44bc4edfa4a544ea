// The game profile: the one read-only record that holds everything that
// differs between titles of the board family, and the environment convention
// (settings read as MARLUNE_NAME first, then as PREFIX_NAME).
#pragma once
#include <cstdint>

struct ml_scope_profile;

// One display choice. An entry whose frame-buffer size is null ends the list.
struct display_option {
    const char *resolution_name;   // the RES value that selects it; null in the default entry
    uint64_t dip_value;            // DIP-switch word reported while it is selected
    const char *framebuffer_size;  // default of RECOMP_FB_SIZE, "<width>x<height>"
    const char *window_scale;      // default of RECOMP_WINDOW_SCALE
};

// A rectangle of the screen in game pixels with a direction code: low byte the
// horizontal direction (0xFF left, 0 centre, 1 right), next byte the vertical
// one (0xFF top, 0 centre, 1 bottom).
struct screen_zone {
    float x0, y0, x1, y1;
    uint32_t direction;
};

enum {
    GAME_PROFILE_DISPLAY_OPTIONS = 4,
    GAME_PROFILE_MAX_ZONES = 10,
    GUN_CALIBRATION_WORDS = 10,
};

// Light-gun reference points, in the order of the profile.
enum gun_reference_index {
    GUN_REF_X_LEFT,
    GUN_REF_X_CENTRE,
    GUN_REF_X_RIGHT,
    GUN_REF_Y_TOP,
    GUN_REF_Y_CENTRE,
    GUN_REF_Y_BOTTOM,
    GUN_REF_X_DIVISOR,
    GUN_REF_Y_DIVISOR,
    GUN_REF_SCREEN_WIDTH,
    GUN_REF_SCREEN_HEIGHT,
    GUN_REF_COUNT,
};

typedef void (*game_aim_hook)(int on, int32_t x, int32_t y);
typedef void (*game_cull_hook)(float half_angle);
// Lens callback of the stereo test view: fills its out record, nonzero when filled.
typedef int (*game_lens_callback)(void *out);
typedef void (*game_init_hook)(void);
typedef void (*game_launch_data_filler)(void *page);

struct game_profile {
    const char *short_name;             // names the log file
    uint32_t console_title;             // 0 = arcade title
    const char *title;                  // window title, start banner, dialogs
    const char *image_file;             // executable image in the game folder
    uint32_t entry_address;             // guest entry point, printed at boot
    const char *env_prefix;             // prefix of ml_env names
    const char *save_folder_name;       // last component of the fallback save folder
    const char *launch_image;           // image a quick-reboot launch starts; null = none
    // Guest addresses of the board library routines that the board services replace.
    uint32_t backup_read;
    uint32_t backup_write;
    uint32_t eeprom_read;
    uint32_t eeprom_write;
    uint32_t clock_read;
    uint32_t jvs_send;
    uint32_t jvs_receive;
    uint32_t jvs_sense_line;
    uint32_t jamma_firmware_load;
    uint32_t dip_switch_read;
    uint32_t devunit_probe;             // 0 = none
    uint32_t devunit_flag;              // guest word the probe service sets to 1; 0 = none
    uint32_t reserved0;
    // Direct3D routines and data the fence service replaces and reads.
    uint32_t d3d_block_on_time;
    uint32_t d3d_device_global;         // 0 = the fence services are off
    uint32_t kickoff_return_address;    // pushed when the runtime calls the kick-off routine
    uint32_t kickoff_routine;           // guest address of the push-buffer kick-off routine
    uint32_t xlaunch_new_image;         // the title's launch routine, replaced by the relaunch
    uint32_t device_head_offset;        // push-buffer head word in the device; 0 means 44
    uint32_t device_semaphore_offset;   // GPU semaphore pointer in the device; 0 means 48
    uint32_t no_antialiasing;           // nonzero: device creation forces MultiSampleType 0x0011
    display_option display_options[GAME_PROFILE_DISPLAY_OPTIONS];  // entry 0 is the default
    // JVS I/O board.
    const char *jvs_identity;           // null = the board's built-in string
    uint32_t jvs_players;               // clamped to 1..2
    uint32_t jvs_switch_bytes;          // clamped to 1..2
    uint32_t jvs_coin_slots;            // clamped to 1..2
    uint32_t jvs_analog_channels;       // clamped to 1..8
    uint32_t jvs_gun_channels;          // clamped to 1..2
    uint16_t trigger_bits;
    uint16_t reload_bits;
    uint16_t extra_button_bits;
    uint16_t pedal_bits;
    // Light gun.
    uint32_t backup_calibration_offset;  // 0 = none
    uint32_t eeprom_calibration_offset;  // 0 = none
    int16_t default_calibration[GUN_CALIBRATION_WORDS];
    float gun_reference[GUN_REF_COUNT];
    // Views and renderer defaults.
    float immersive_units;              // default of IMM_UNITS
    uint32_t lazy_flips;
    uint32_t no_alpha_test;             // nonzero: MARLUNE_VULKAN_NOAT defaults to "1"
    uint32_t zones_on;                  // nonzero: the screen zones go to the renderer
    uint32_t wide_default;              // nonzero: the display starts in 16:9
    float lens_focal_length;
    float lens_parameters[5];
    float extent_bound;
    uint32_t lens_switches[3];
    screen_zone screen_zones[GAME_PROFILE_MAX_ZONES];
    uint32_t zone_count;                // at most GAME_PROFILE_MAX_ZONES are taken
    // Hooks into the title's extensions.
    game_aim_hook vr_aim_hook;
    uint32_t gun_test_allowed;
    game_cull_hook vr_cull_hook;
    game_lens_callback lens_callbacks[2];
    const ml_scope_profile *scope_profile;
    game_init_hook init_hook;
    game_launch_data_filler launch_data_filler;
    uint64_t game_bytes;                // size of the unpacked game folder (the first-run messages); 0 = unknown
};

// The title's built-in profile. Each title defines it at link time.
const game_profile *marlune_game(void);

// Makes p the active profile and its prefix the environment prefix, unless p
// is null or already active.
void marlune_profile_apply(const game_profile *p);
// The active profile; applies marlune_game() first when none is active.
const game_profile *marlune_profile(void);

// The display option that RES selects (entry 0 when RES is unset or names none).
const display_option *marlune_display_option(void);
// The same choice for a given profile and RES value (null = unset).
const display_option *marlune_display_option_select(const game_profile *p, const char *res);

// Environment convention. The prefix text is kept, not copied.
void ml_env_set_prefix(const char *prefix);
const char *ml_env_prefix(void);
// MARLUNE_NAME when set, else PREFIX_NAME, else null.
const char *ml_env(const char *name);
// Writes PREFIX_NAME; with overwrite 0 an existing value is kept. 0 on success.
int ml_setenv(const char *name, const char *value, int overwrite);
// Removes PREFIX_NAME. 0 on success.
int ml_unsetenv(const char *name);
