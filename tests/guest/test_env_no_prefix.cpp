// A profile with an empty or missing environment prefix keeps the family
// prefix: settings are read only in their MARLUNE_NAME form.
#include <gtest/gtest.h>

#include <cstdlib>

#include "guest/marlune_profile.h"

TEST(EnvNoPrefix, FamilyPrefixStays)
{
    static game_profile empty_prefix = {}, null_prefix = {};
    empty_prefix.short_name = "empty";
    empty_prefix.env_prefix = "";
    null_prefix.short_name = "null";
    setenv("_PROF_Y", "bare", 1);
    setenv("STANDIN_PROF_Y", "built-in", 1);
    unsetenv("MARLUNE_PROF_Y");

    for (const game_profile *p : {&empty_prefix, &null_prefix}) {
        SCOPED_TRACE(p->short_name);
        marlune_profile_apply(p);
        EXPECT_EQ(marlune_profile(), p);
        EXPECT_STREQ(ml_env_prefix(), "MARLUNE");
        EXPECT_EQ(ml_env("PROF_Y"), nullptr);
        setenv("MARLUNE_PROF_Y", "family", 1);
        EXPECT_STREQ(ml_env("PROF_Y"), "family");
        unsetenv("MARLUNE_PROF_Y");
        // Writes go to the family form too.
        EXPECT_EQ(ml_setenv("PROF_Y", "written", 1), 0);
        EXPECT_STREQ(getenv("MARLUNE_PROF_Y"), "written");
        ml_unsetenv("PROF_Y");
        EXPECT_EQ(getenv("MARLUNE_PROF_Y"), nullptr);
    }
    unsetenv("_PROF_Y");
    unsetenv("STANDIN_PROF_Y");
}
