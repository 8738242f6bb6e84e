// soundmix.h -- the sound kit's software mixer: sounding samples summed into stereo frames
#pragma once
#include <cstdint>

#include "platform/soundkit.h"

// Not thread-safe by itself: the kit calls it under its own lock.

constexpr int MIX_VOICES = 32;  // samples sounding at once; a start beyond replaces the oldest

// Stops every voice; `driver_width` (8 or 16) is the width of data without a width flag.
void mix_reset(int driver_width);
// Checks a request and starts a voice: KIT_OK with the handle, or an error code.
int mix_start(const kit_sample_request* request, uint16_t* handle);
// Stops every voice; afterwards no sample data is read.
void mix_stop_all();
int mix_active();  // voices sounding
// Writes `frames` stereo frames (left, right) of the sounding voices, advancing them.
void mix_render(int16_t* out, int frames);
