// timer_linux.cpp -- millisecond clock, delays and the time of day
#include "platform/timer.h"

#include <time.h>

#include "platform/keyboard.h"

uint32_t timer_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {

constexpr long kNsPerSecond = 1000000000L;

timespec add_ns(timespec t, long long ns) {
    ns += t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / kNsPerSecond);
    t.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void dos_delay(unsigned ms) {
    // Slices end at absolute times, so that the wake-up latency of each slice does not
    // add up: a program waiting 500 ms in a loop keeps its period.
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end = add_ns(end, static_cast<long long>(ms) * 1000000LL);
    for (;;) {
        kbd_service();
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!before(now, end)) return;
        // Short slices keep an open window responsive during long waits.
        timespec slice_end = add_ns(now, 10 * 1000000LL);
        if (before(end, slice_end)) slice_end = end;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slice_end, nullptr);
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
