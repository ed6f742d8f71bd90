/*
** Portability library: mutexes, sleeping, directories and directory listings over POSIX.
** Every operation returns 0 for success and 1 for failure unless its comment says otherwise.
*/
#ifndef ORVO_LIBWRAP_H
#define ORVO_LIBWRAP_H

#include <pthread.h>
#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A recursive mutex, stored by value inside the record that owns it.  Initialise once before
** first use, destroy after last use, never copy or move an initialised one. */
typedef pthread_mutex_t libwrap_mutex;

int libwrap_mutex_init(libwrap_mutex *m);    /* always 0 */
int libwrap_mutex_lock(libwrap_mutex *m);    /* always 0; returns once the caller holds m */
int libwrap_mutex_lock2(libwrap_mutex *m);   /* same as libwrap_mutex_lock */
int libwrap_mutex_unlock(libwrap_mutex *m);  /* always 0 */
int libwrap_mutex_destroy(libwrap_mutex *m); /* always 0 */
void libwrap_sleep_ms(int milliseconds);

/* --- directories and listings: declared by the module's owner below --- */

#ifdef __cplusplus
}
#endif

#endif /* ORVO_LIBWRAP_H */
