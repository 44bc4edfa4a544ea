// In a process where no profile was applied yet, the first read of a setting
// applies the title's built-in profile (the stand-in's, in the test programs).
#include <gtest/gtest.h>

#include <cstdlib>

#include "guest/marlune_profile.h"

TEST(EnvBeforeApply, FirstReadAppliesTheBuiltInProfile)
{
    setenv("STANDIN_PROF_FPS", "30", 1);
    unsetenv("MARLUNE_PROF_FPS");
    EXPECT_STREQ(ml_env("PROF_FPS"), "30");
    EXPECT_EQ(marlune_profile(), marlune_game());
    EXPECT_STREQ(marlune_profile()->short_name, "standin");
    EXPECT_STREQ(ml_env_prefix(), "STANDIN");

    // RES in a profile with only the default entry selects that entry.
    setenv("STANDIN_RES", "1024x768", 1);
    const display_option *d = marlune_display_option();
    EXPECT_EQ(d, &marlune_game()->display_options[0]);
    EXPECT_STREQ(d->framebuffer_size, "640x480");
    EXPECT_STREQ(d->window_scale, "2");
    unsetenv("STANDIN_RES");
    unsetenv("STANDIN_PROF_FPS");
}
