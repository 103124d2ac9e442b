#define _GNU_SOURCE
#include "pthread_cond_timeout_np.h"

#include <time.h>

int pthread_cond_timeout_np(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned msecs) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += msecs / 1000;
    deadline.tv_nsec += (long)(msecs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    /* glibc 2.30 and later: an absolute deadline on a clock chosen per call, independent of the
     * condition variable's own clock attribute (statically initialised ones use the wall clock). */
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}
