// Environment convention: a setting NAME is read as MARLUNE_NAME first and then
// as PREFIX_NAME, where PREFIX is the active profile's environment prefix.
// Defaults are written only in the PREFIX_NAME form, so they never hide a
// value that the user gave as MARLUNE_NAME.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/marlune_profile.h"
#include "platform/plat_proc.h"

enum { ENV_NAME_CAP = 128 };

static const char *const k_family_prefix = "MARLUNE";
static const char *s_prefix = k_family_prefix;
static int s_prefix_set;

// Writes "<prefix>_<name>" into out. 0 when it does not fit: such a name is
// never looked up cut short, since the cut name belongs to another setting.
static int env_name(char (&out)[ENV_NAME_CAP], const char *prefix, const char *name)
{
    const int n = snprintf(out, sizeof out, "%s_%s", prefix, name);
    return n >= 0 && n < (int)sizeof out;
}

void ml_env_set_prefix(const char *prefix)
{
    s_prefix_set = 1;
    if (prefix && prefix[0])
        s_prefix = prefix;
}

const char *ml_env_prefix(void)
{
    if (!s_prefix_set)
        marlune_profile();
    return s_prefix;
}

const char *ml_env(const char *name)
{
    if (!name)
        return nullptr;
    if (!s_prefix_set)
        marlune_profile();
    char buf[ENV_NAME_CAP];
    if (env_name(buf, k_family_prefix, name)) {
        if (const char *v = getenv(buf))
            return v;
    }
    if (strcmp(s_prefix, k_family_prefix) == 0)
        return nullptr;
    if (!env_name(buf, s_prefix, name))
        return nullptr;
    return getenv(buf);
}

// The prefixed name for a write; 0 (after one log line) when it does not fit.
static int write_name(char (&buf)[ENV_NAME_CAP], const char *name)
{
    if (!name)
        return 0;
    if (!env_name(buf, ml_env_prefix(), name)) {
        fprintf(stderr, "[ENV] setting name too long: %s_%s\n", ml_env_prefix(), name);
        return 0;
    }
    return 1;
}

int ml_setenv(const char *name, const char *value, int overwrite)
{
    char buf[ENV_NAME_CAP];
    if (!value || !write_name(buf, name))
        return -1;
    return plat_proc_setenv(buf, value, overwrite) ? 0 : -1;
}

int ml_unsetenv(const char *name)
{
    char buf[ENV_NAME_CAP];
    if (!write_name(buf, name))
        return -1;
    // Removed, not set empty: a switch read as "set at all" must see it unset.
    return plat_proc_unsetenv(buf) ? 0 : -1;
}
