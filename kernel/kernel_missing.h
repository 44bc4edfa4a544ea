// The report of files the title asked for and did not find.
#pragma once
#include <cstdint>

// Counts of missing files of high and low importance, and of open attempts.
void xbox_missing_counts(uint32_t *high, uint32_t *low, uint32_t *attempts);
