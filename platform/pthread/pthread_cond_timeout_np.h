#pragma once
/* Android's bionic declares this in <pthread.h>; glibc has no equivalent, so Linux builds get it
 * from here. It is linked statically and never exported. */
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Waits on cond, with mutex held by the caller, for at most msecs milliseconds from now.
 * Returns 0 when woken, ETIMEDOUT when the time ran out, or another pthread error code.
 * The time limit is measured on the monotonic clock, whatever clock cond was created with, so
 * that setting the wall clock neither shortens nor stretches the wait. */
int pthread_cond_timeout_np(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned msecs);

#ifdef __cplusplus
}
#endif
