// Draw assembly: the executor hands over each finished primitive.
#pragma once

// Called at SET_BEGIN_END's end when the primitive collected immediate
// vertices, inline words or indices (the executor's state holds them).
void nv2a_draw_end(void);
