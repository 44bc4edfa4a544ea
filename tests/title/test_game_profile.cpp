// The built-in profile of "The Gravemoor III", the environment convention with
// its prefix, and the choice of display option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/marlune_profile.h"
#include "title/game.h"
#include "views/brakk_hooks.h"

// Checks a constant profile record field by field against literal values, then drives the
// functions that read the active profile. The BrakkProfile tests read k_brakk directly and need no
// setup. The BrakkEnv tests make it the active profile first, and clear their variables around
// each test because the environment is shared by the whole process. The last test builds its own
// profile and hands it straight to the selection function, so it depends on neither.
TEST(BrakkProfile, NamesFilesAndFolders)
{
    const game_profile &p = k_brakk;
    EXPECT_STREQ(p.short_name, "brakk");
    EXPECT_EQ(p.console_title, 0u);
    EXPECT_STREQ(p.title, "The Gravemoor III");
    EXPECT_STREQ(p.image_file, "kelvix.xbe");
    EXPECT_EQ(p.entry_address, 0x000B8BACu);
    EXPECT_STREQ(p.env_prefix, "BRAKK");
    EXPECT_STREQ(p.save_folder_name, "brakk-recomp");
    EXPECT_EQ(p.launch_image, nullptr);
}

TEST(BrakkProfile, GuestAddressesOfReplacedRoutines)
{
    const game_profile &p = k_brakk;
    // The board service addresses, d3d_block_on_time and xlaunch_new_image also appear as rows in
    // the override table tests, so an address changed here has to change there too.
    EXPECT_EQ(p.backup_read, 0x0016B2F0u);
    EXPECT_EQ(p.backup_write, 0x0016B440u);
    EXPECT_EQ(p.eeprom_read, 0x0016AF70u);
    EXPECT_EQ(p.eeprom_write, 0x0016B130u);
    EXPECT_EQ(p.clock_read, 0x0016BB40u);
    EXPECT_EQ(p.jvs_send, 0x0016B670u);
    EXPECT_EQ(p.jvs_receive, 0x0016B590u);
    EXPECT_EQ(p.jvs_sense_line, 0x00121FF0u);
    EXPECT_EQ(p.jamma_firmware_load, 0x0016A680u);
    EXPECT_EQ(p.dip_switch_read, 0x0011CD10u);
    EXPECT_EQ(p.devunit_probe, 0u);
    EXPECT_EQ(p.devunit_flag, 0u);
    EXPECT_EQ(p.reserved0, 0u);
    EXPECT_EQ(p.d3d_block_on_time, 0x0013BC20u);
    EXPECT_EQ(p.d3d_device_global, 0x00147800u);
    EXPECT_EQ(p.kickoff_return_address, 0x0013BC4Fu);
    EXPECT_EQ(p.kickoff_routine, 0x0013BB70u);
    EXPECT_EQ(p.xlaunch_new_image, 0x000B88D1u);
    EXPECT_EQ(p.device_head_offset, 48u);
    EXPECT_EQ(p.device_semaphore_offset, 52u);
    EXPECT_EQ(p.no_antialiasing, 0u);
}

TEST(BrakkProfile, OnlyTheDefaultDisplayOption)
{
    const display_option &d = k_brakk.display_options[0];
    // The default entry has no name, so no requested resolution can match it; it is reached only
    // as the fallback.
    EXPECT_EQ(d.resolution_name, nullptr);
    EXPECT_EQ(d.dip_value, 2u);
    EXPECT_STREQ(d.framebuffer_size, "640x480");
    EXPECT_STREQ(d.window_scale, "2");
    // Entry 1 has no frame-buffer size: the list ends after the default.
    EXPECT_EQ(k_brakk.display_options[1].framebuffer_size, nullptr);
}

TEST(BrakkProfile, JvsBoardAndSwitchBits)
{
    const game_profile &p = k_brakk;
    EXPECT_STREQ(p.jvs_identity, "KELM ENTERPRISES,LTD.;I/O BD JVS;604-27190 ;Ver1.00;98/10");
    EXPECT_EQ(p.jvs_players, 2u);
    EXPECT_EQ(p.jvs_switch_bytes, 2u);
    EXPECT_EQ(p.jvs_coin_slots, 2u);
    EXPECT_EQ(p.jvs_analog_channels, 8u);
    EXPECT_EQ(p.jvs_gun_channels, 2u);
    // Two switch bytes give 16 bits, and the masks share none: 0x0200 is bit 9, 0x0180 is bits 7
    // and 8, so reload spans both bytes.
    EXPECT_EQ(p.trigger_bits, 0x0200);
    EXPECT_EQ(p.reload_bits, 0x0180);
    EXPECT_EQ(p.extra_button_bits, 0x0000);
    EXPECT_EQ(p.pedal_bits, 0x0000);
}

TEST(BrakkProfile, LightGunCalibrationAndReferencePoints)
{
    const game_profile &p = k_brakk;
    EXPECT_EQ(p.backup_calibration_offset, 0u);
    EXPECT_EQ(p.eeprom_calibration_offset, 144u);
    const int16_t calibration[GUN_CALIBRATION_WORDS] = {0, 101, -126, 0, -10, -8, 92, 0, 0, -99};
    for (int i = 0; i < GUN_CALIBRATION_WORDS; ++i)
        EXPECT_EQ(p.default_calibration[i], calibration[i]) << "calibration word " << i;
    // The first six values are low, centre and high for x, then for y. Each centre is the
    // midpoint: (75.5 + 563.5) / 2 = 319.5 and (53.5 + 419.5) / 2 = 236.5.
    const float reference[GUN_REF_COUNT] = {75.5f, 319.5f, 563.5f, 53.5f, 236.5f, 419.5f, 1.0f, 1.0f, 640.0f, 480.0f};
    for (int i = 0; i < GUN_REF_COUNT; ++i)
        EXPECT_FLOAT_EQ(p.gun_reference[i], reference[i]) << "reference value " << i;
    // Reading through the named indexes ties them to the array order: 319.5 occurs only at index 1
    // and 480 only at index 9.
    EXPECT_FLOAT_EQ(p.gun_reference[GUN_REF_X_CENTRE], 319.5f);
    EXPECT_FLOAT_EQ(p.gun_reference[GUN_REF_SCREEN_HEIGHT], 480.0f);
}

TEST(BrakkProfile, ViewAndRendererDefaults)
{
    const game_profile &p = k_brakk;
    EXPECT_FLOAT_EQ(p.immersive_units, 7.5f);
    EXPECT_EQ(p.lazy_flips, 0u);
    EXPECT_EQ(p.no_alpha_test, 1u);
    EXPECT_EQ(p.zones_on, 1u);
    EXPECT_EQ(p.wide_default, 1u);
    EXPECT_FLOAT_EQ(p.lens_focal_length, 625.2f);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p.lens_parameters[i], 0.0f);
    EXPECT_FLOAT_EQ(p.extent_bound, 1000.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.lens_switches[i], 1u);
    EXPECT_EQ(p.zone_count, 9u);
}

// The nine zones in row order, and their direction codes agree with where each
// zone lies on the 640 x 480 screen.
TEST(BrakkProfile, NineScreenZones)
{
    const screen_zone expected[9] = {
        {0, 0, 240, 200, 0xFFFF},     {240, 0, 400, 200, 0xFF00},     {400, 0, 640, 200, 0xFF01},
        {0, 200, 240, 380, 0x00FF},   {240, 200, 400, 380, 0x0000},   {400, 200, 640, 380, 0x0001},
        {0, 380, 240, 480, 0x01FF},   {240, 380, 400, 480, 0x0100},   {400, 380, 640, 480, 0x0101},
    };
    for (int i = 0; i < 9; ++i) {
        const screen_zone &z = k_brakk.screen_zones[i];
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(z.x0, expected[i].x0);
        EXPECT_FLOAT_EQ(z.y0, expected[i].y0);
        EXPECT_FLOAT_EQ(z.x1, expected[i].x1);
        EXPECT_FLOAT_EQ(z.y1, expected[i].y1);
        EXPECT_EQ(z.direction, expected[i].direction);
        // The centre is compared because neighbouring zones share their edges. Zone 2 has its
        // centre at (520, 100), right of 400 and above 200, which gives 1 and -1, the code 0xFF01.
        const float cx = (z.x0 + z.x1) / 2, cy = (z.y0 + z.y1) / 2;
        // The low byte is the horizontal step and the high byte the vertical one. The int8_t cast
        // turns 0xFF into -1; without it the byte would read 255 and never equal -1.
        const int8_t horizontal = (int8_t)(z.direction & 0xFF), vertical = (int8_t)((z.direction >> 8) & 0xFF);
        EXPECT_EQ(horizontal, cx < 240 ? -1 : cx > 400 ? 1 : 0);
        EXPECT_EQ(vertical, cy < 200 ? -1 : cy > 380 ? 1 : 0);
    }
    for (int i = 9; i < GAME_PROFILE_MAX_ZONES; ++i)
        EXPECT_EQ(k_brakk.screen_zones[i].x1, 0.0f) << "zone " << i << " is unused";
}

TEST(BrakkProfile, TitleHooks)
{
    const game_profile &p = k_brakk;
    // The hooks are compared by address and not called here; only the launch data filler is run,
    // in the next test.
    EXPECT_EQ(p.vr_aim_hook, &brakk_vr_aim_set);
    EXPECT_EQ(p.gun_test_allowed, 1u);
    EXPECT_EQ(p.vr_cull_hook, &brakk_vr_cull_set);
    EXPECT_EQ(p.lens_callbacks[0], nullptr);
    EXPECT_EQ(p.lens_callbacks[1], nullptr);
    EXPECT_EQ(p.scope_profile, nullptr);
    EXPECT_EQ(p.init_hook, nullptr);
    EXPECT_EQ(p.launch_data_filler, &brakk_launch_data);
}

TEST(BrakkProfile, LaunchDataFillerWritesTheFlagWord)
{
    uint8_t page[4096];
    // A non-zero fill makes each write visible: a byte still 0xA5 was not touched, and a zero
    // among the first eight must have been written by the filler.
    memset(page, 0xA5, sizeof page);
    k_brakk.launch_data_filler(page);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(page[i], 0) << "byte " << i;
    uint32_t flag;
    // The flag takes bytes 0x400 to 0x403; the checks at 0x3FF and 0x404 below look at the bytes
    // on either side of it.
    memcpy(&flag, page + 0x400, sizeof flag);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(page[8], 0xA5);  // the rest of the (already zeroed) page is left alone
    EXPECT_EQ(page[0x3FF], 0xA5);
    EXPECT_EQ(page[0x404], 0xA5);
}

// Environment convention with this title's profile active.
struct BrakkEnv : ::testing::Test {
    // Both spellings of each setting the tests use. A variable set by a new test belongs here too,
    // or its value carries over into the next test.
    static constexpr const char *k_names[] = {"MARLUNE_RES", "BRAKK_RES", "MARLUNE_PROF_X", "BRAKK_PROF_X"};
    void SetUp() override
    {
        marlune_profile_apply(&k_brakk);
        // Clearing before the test as well removes values inherited from the shell that started
        // the program.
        clear();
    }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *n : k_names)
            unsetenv(n);
    }
};

TEST_F(BrakkEnv, ProfileAndPrefixFollowTheApply)
{
    EXPECT_EQ(marlune_profile(), &k_brakk);
    EXPECT_STREQ(ml_env_prefix(), "BRAKK");
    marlune_profile_apply(nullptr);  // ignored
    EXPECT_EQ(marlune_profile(), &k_brakk);
}

TEST_F(BrakkEnv, FamilyNameWinsOverPrefixedName)
{
    setenv("MARLUNE_RES", "family", 1);
    setenv("BRAKK_RES", "title", 1);
    EXPECT_STREQ(ml_env("RES"), "family");
    unsetenv("MARLUNE_RES");
    EXPECT_STREQ(ml_env("RES"), "title");
    unsetenv("BRAKK_RES");
    EXPECT_EQ(ml_env("RES"), nullptr);
}

TEST_F(BrakkEnv, SetenvOverwritesOnlyWhenAsked)
{
    EXPECT_EQ(ml_setenv("PROF_X", "first", 0), 0);
    EXPECT_STREQ(getenv("BRAKK_PROF_X"), "first");
    // Without the overwrite flag an existing value stays, and the call still reports success with
    // 0, so the result does not tell whether anything was written.
    EXPECT_EQ(ml_setenv("PROF_X", "second", 0), 0);
    EXPECT_STREQ(getenv("BRAKK_PROF_X"), "first");
    EXPECT_EQ(ml_setenv("PROF_X", "third", 1), 0);
    EXPECT_STREQ(getenv("BRAKK_PROF_X"), "third");
    EXPECT_EQ(getenv("MARLUNE_PROF_X"), nullptr);
}

TEST_F(BrakkEnv, DefaultNeverHidesTheUsersFamilyValue)
{
    setenv("MARLUNE_PROF_X", "user", 1);
    // Even with overwrite set, only the prefixed variable is written. The lookup tries the family
    // name first, so the user's value still wins.
    ml_setenv("PROF_X", "default", 1);
    EXPECT_STREQ(ml_env("PROF_X"), "user");
    EXPECT_STREQ(getenv("BRAKK_PROF_X"), "default");
}

TEST_F(BrakkEnv, UnsetenvRemovesTheVariable)
{
    ml_setenv("PROF_X", "value", 1);
    EXPECT_EQ(ml_unsetenv("PROF_X"), 0);
    // Removed, not emptied: a switch read as "set at all" sees it unset.
    EXPECT_EQ(getenv("BRAKK_PROF_X"), nullptr);
    EXPECT_EQ(ml_env("PROF_X"), nullptr);
    ml_setenv("PROF_X", "value", 1);
    setenv("MARLUNE_PROF_X", "family", 1);
    // Only the prefixed variable is removed, so a family value set from outside shows through
    // again.
    ml_unsetenv("PROF_X");
    EXPECT_STREQ(ml_env("PROF_X"), "family");
}

// A name too long for the 128-byte variable name is never looked up cut short:
// the cut name is another setting's.
TEST_F(BrakkEnv, OverlongNameFindsNothing)
{
    // "MARLUNE_" plus 120 letters is 128 characters, one too many once the terminating zero is
    // counted. The prefixed form, 126 characters, fits but is not set, so nothing is found.
    const std::string name(120, 'Q');
    const std::string cut = ("MARLUNE_" + name).substr(0, 127);
    setenv(cut.c_str(), "other setting", 1);
    EXPECT_EQ(ml_env(name.c_str()), nullptr);
    // This name is not in k_names, so the fixture would not clear it.
    unsetenv(cut.c_str());

    // Setting uses the shorter "BRAKK_" prefix, so 120 letters would still fit; 123 make 129
    // characters, which is too long.
    const std::string longer(123, 'Q');
    const std::string cut_prefixed = ("BRAKK_" + longer).substr(0, 127);
    EXPECT_EQ(ml_setenv(longer.c_str(), "v", 1), -1);
    EXPECT_EQ(getenv(cut_prefixed.c_str()), nullptr);
    EXPECT_EQ(ml_unsetenv(longer.c_str()), -1);
}

TEST_F(BrakkEnv, UnmatchedResolutionKeepsTheDefaultEntry)
{
    // "640x480" equals the default's frame-buffer size, not a name, so all three values end at the
    // fallback.
    for (const char *res : {"1280x960", "", "640x480"}) {
        setenv("BRAKK_RES", res, 1);
        const display_option *d = marlune_display_option();
        EXPECT_EQ(d, &k_brakk.display_options[0]) << "RES=" << res;
        EXPECT_STREQ(d->framebuffer_size, "640x480");
        EXPECT_STREQ(d->window_scale, "2");
    }
}

// Selection over a profile with several display options.
TEST(DisplayOption, LaterMatchWinsAndTheListEndsAtANullSize)
{
    // Value initialisation leaves the entries after the four filled below with a null size, which
    // ends the list.
    game_profile p = {};
    p.display_options[0] = {nullptr, 2, "640x480", "2"};
    p.display_options[1] = {"hi", 3, "1280x960", "1"};
    p.display_options[2] = {"wide", 4, "1280x720", "1"};
    p.display_options[3] = {"hi", 5, "1920x1440", "1"};
    struct {
        const char *res;
        int entry;
    } cases[] = {{nullptr, 0}, {"hi", 3}, {"wide", 2}, {"HI", 0}, {"none", 0}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(marlune_display_option_select(&p, c.res), &p.display_options[c.entry]) << (c.res ? c.res : "unset");

    // An entry without a frame-buffer size ends the list; a nameless entry never matches.
    p.display_options[2].framebuffer_size = nullptr;
    // The list now stops before entry 2, so the second "hi" at entry 3 is out of reach and entry 1
    // is the last match.
    EXPECT_EQ(marlune_display_option_select(&p, "hi"), &p.display_options[1]);
    EXPECT_EQ(marlune_display_option_select(&p, "wide"), &p.display_options[0]);
    p.display_options[1].resolution_name = nullptr;
    EXPECT_EQ(marlune_display_option_select(&p, "hi"), &p.display_options[0]);
}
