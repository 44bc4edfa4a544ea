// One environment variable set for a test: set() changes it (null removes
// it), and it is removed again when the object goes.
#pragma once
#include <cstdlib>

class scoped_env {
public:
    explicit scoped_env(const char *name) : name_(name) {}
    ~scoped_env() { unsetenv(name_); }
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
    void set(const char *value)
    {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
};
