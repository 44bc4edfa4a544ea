// The game profile of "The Gravemoor III" (title/game.cpp).
#pragma once

#include "guest/marlune_profile.h"

extern const game_profile k_brakk;
