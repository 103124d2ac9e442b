/*
 * Runs the timed wait on statically initialised conditions and compares its result and duration
 * with the monotonic clock. Three tests let the time run out, and one has a second thread set a
 * flag and signal. Each test takes the mutex before waiting and releases it afterwards, because
 * the wait hands it back locked even on a timeout.
 */
#include "pthread_cond_timeout_np.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

struct StaticCondition {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready = false;
};

TEST(PthreadCondTimeoutNp, TimesOutAfterTheGivenMilliseconds) {
    StaticCondition c;
    pthread_mutex_lock(&c.mutex);
    auto start = std::chrono::steady_clock::now();
    int rc = pthread_cond_timeout_np(&c.cond, &c.mutex, 120);
    auto waited = std::chrono::steady_clock::now() - start;
    pthread_mutex_unlock(&c.mutex);
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(120));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(PthreadCondTimeoutNp, ZeroMillisecondsTimesOutAtOnce) {
    StaticCondition c;
    pthread_mutex_lock(&c.mutex);
    EXPECT_EQ(pthread_cond_timeout_np(&c.cond, &c.mutex, 0), ETIMEDOUT);
    pthread_mutex_unlock(&c.mutex);
}

TEST(PthreadCondTimeoutNp, ReturnsZeroWhenSignalledWithTheMutexHeldAgain) {
    StaticCondition c;
    std::thread signaller([&] {
        pthread_mutex_lock(&c.mutex);
        // Set under the mutex, so the waiter either sees the flag before it waits or is already
        // waiting when the signal comes.
        c.ready = true;
        pthread_cond_signal(&c.cond);
        pthread_mutex_unlock(&c.mutex);
    });
    pthread_mutex_lock(&c.mutex);
    // Stays 0 if the signaller ran first, as the loop then never waits.
    int rc = 0;
    while (!c.ready && rc == 0) rc = pthread_cond_timeout_np(&c.cond, &c.mutex, 10000);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(c.ready);
    // The wait returned with the mutex held: another lock attempt must fail.
    EXPECT_EQ(pthread_mutex_trylock(&c.mutex), EBUSY);
    pthread_mutex_unlock(&c.mutex);
    signaller.join();
}

TEST(PthreadCondTimeoutNp, HandlesMillisecondCountsThatCarryIntoSeconds) {
    StaticCondition c;
    pthread_mutex_lock(&c.mutex);
    auto start = std::chrono::steady_clock::now();
    // 1999 ms adds 1 s and 999000000 ns, so the nanoseconds carry unless the clock's own part is
    // below 1000000.
    EXPECT_EQ(pthread_cond_timeout_np(&c.cond, &c.mutex, 1999), ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    pthread_mutex_unlock(&c.mutex);
    EXPECT_GE(waited, std::chrono::milliseconds(1999));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
