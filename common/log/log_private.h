/*
** Logging's inside, for log.cpp and its tests: the test knob.  A hosting process sees log.h
** alone.
*/
#ifndef ORVO_LOG_PRIVATE_H
#define ORVO_LOG_PRIVATE_H

#include <time.h>

#include "log/log.h"

/* Test knob: when set, lines take their time from this function in place of the system clock
** (CLOCK_REALTIME).  The product leaves it NULL. */
extern void (*log_test_clock)(struct timespec *now);

#endif /* ORVO_LOG_PRIVATE_H */
