/*
** The platform layer's inside, for the C++ code of this tree and its tests: the path join
** without a size limit, and the test knobs.  A hosting process sees platform.h alone.
*/
#ifndef ORVO_PLATFORM_PRIVATE_H
#define ORVO_PLATFORM_PRIVATE_H

#include <string>

#include "platform/platform.h"

/* platform_join_path for C++ callers, without a size limit. */
std::string platform_join(const std::string &dir, const std::string &name);

/* ---- test knobs: the product never calls them ---- */

/* The 12 hex digits of the next temporary name this thread creates (once). */
void platform_file_test_next_temp_suffix(const char *hex);

/* Each returns the previous value.
**   platform_service_test_wait_limit_ms: the longest wait of start and stop in milliseconds
**     (30000 unless changed).
**   platform_service_test_deadline_ms: above 0, the deadline of every run of systemctl in
**     milliseconds in place of 30 s for a state query and 120 s for "start" and "stop"; 0 puts
**     those back. */
int platform_service_test_wait_limit_ms(int limit_ms);
int platform_service_test_deadline_ms(int deadline_ms);

#endif /* ORVO_PLATFORM_PRIVATE_H */
