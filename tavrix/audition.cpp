// audition.cpp -- placeholder for playing SFX samples; this build has no audition
#include "platform/console.h"
#include "tavrix/tavrix.h"

void audition(int16_t /*count*/) {
    con_puts("\nAudition is not available in this build.\n");
    error_exit(15);  // a code without a message of its own
}

void sound_stop() {}
