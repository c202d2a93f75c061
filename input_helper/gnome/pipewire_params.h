#pragma once

// The SPA parameters of a video stream, built in C: SPA's builder macros use compound literals and
// statement expressions that C++ does not have.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spa_pod;
struct spa_hook;
struct pw_core;
struct pw_core_events;

// The formats a capture stream takes: raw video in BGRx or BGRA (the bytes of the helper's
// frames), any size, any frame rate. Built in `buffer`; NULL when it is too small.
const struct spa_pod* halvorine_video_formats(uint8_t* buffer, size_t size);
// The buffers the stream takes once a format is chosen: shared memory, by descriptor or mapped.
const struct spa_pod* halvorine_video_buffers(uint8_t* buffer, size_t size);
// The size of a chosen format; 0 when the parameter is not raw video of a format the helper takes.
int halvorine_video_size(const struct spa_pod* format, uint32_t* width, uint32_t* height);
// pw_core_add_listener, which PipeWire defines as a GNU C macro.
void halvorine_core_add_listener(struct pw_core* core, struct spa_hook* listener,
                                 const struct pw_core_events* events, void* data);

#ifdef __cplusplus
}
#endif
