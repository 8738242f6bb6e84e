// timer.h -- millisecond delay, clock and time of day
#pragma once
#include <cstdint>

void dos_delay(unsigned ms);  // keeps window and keyboard serviced while waiting
uint32_t timer_ms();          // monotonic milliseconds since an arbitrary start

struct dos_time_t { uint8_t hour, minute, second, hsecond; };
struct dos_date_t { uint16_t year; uint8_t month, day, dayofweek; };
void dos_gettime(dos_time_t* t);
void dos_getdate(dos_date_t* d);
