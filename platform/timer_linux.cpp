// timer_linux.cpp -- millisecond clock, delays and the time of day
#include "platform/timer.h"

#include <time.h>

#include <algorithm>

#include "platform/keyboard.h"

uint32_t timer_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void dos_delay(unsigned ms) {
    uint32_t start = timer_ms();
    for (;;) {
        kbd_service();
        uint32_t elapsed = timer_ms() - start;
        if (elapsed >= ms) return;
        // Short slices keep an open window responsive during long waits.
        unsigned slice = std::min(ms - elapsed, 10u);
        timespec ts{0, static_cast<long>(slice) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

void dos_gettime(dos_time_t* t) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    localtime_r(&ts.tv_sec, &tmv);
    t->hour = static_cast<uint8_t>(tmv.tm_hour);
    t->minute = static_cast<uint8_t>(tmv.tm_min);
    t->second = static_cast<uint8_t>(tmv.tm_sec);
    t->hsecond = static_cast<uint8_t>(ts.tv_nsec / 10000000L);
}

void dos_getdate(dos_date_t* d) {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    d->year = static_cast<uint16_t>(tmv.tm_year + 1900);
    d->month = static_cast<uint8_t>(tmv.tm_mon + 1);
    d->day = static_cast<uint8_t>(tmv.tm_mday);
    d->dayofweek = static_cast<uint8_t>(tmv.tm_wday);
}
