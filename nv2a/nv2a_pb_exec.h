// The method executor and its flip hold, as the device threads see them.
#pragma once

// Runs the flip-hold poll on the "nv2a exec" thread; 1 when a held flip was let go.
int nv2a_pb_exec_flip_poll(void);
// 1 while a flip is held (the exec thread then walks nothing).
int nv2a_pb_exec_flip_is_held(void);
// 1 while flips are paced to the vertical blank.
int nv2a_pb_exec_flip_pacing(void);
