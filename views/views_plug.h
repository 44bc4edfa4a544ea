// The views' registrations with the floors below them: the board start-up
// boots the rifle-scope module when the title's profile names a scope.
#pragma once

void views_plug(void);
