// The views' registrations with the floors below them: the board start-up
// boots the rifle-scope module when the title's profile names a scope, and
// the Vulkan back end reaches the wide 16:9 view and the stereo view through
// the views' table.
#pragma once

void views_plug(void);
