// audition.h -- the sound state and sample slots behind tavrix's -play operation
#pragma once

// audition and sound_stop are declared with the other operations in tavrix.h.
void sound_start();
void load_samples(const char* name);
void release_samples();
void play_sample(int slot, int level);
