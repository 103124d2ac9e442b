#pragma once
// Mutexes whose lock and unlock the clang thread-safety analysis sees (thread_annotations.h), and
// the scoped holder that goes with them. Fields name the mutex in GUARDED_BY; functions that run
// with it held say REQUIRES.
//
//   Mutex         a std::mutex, waited on through ConditionVariable
//   PthreadMutex  a statically initialised pthread mutex, for code that waits on a pthread
//                 condition (Android's relative pthread_cond_timeout_np among them)
//   ConditionVariable  a std::condition_variable waited on with a Mutex held
//   MutexLock     holds either from construction to destruction; unlock() and lock() let it go
//                 and take it again in between
//
// A condition wait lets the mutex go and takes it back before it returns; to the analysis the
// mutex is held throughout, which is what the code around the wait may assume. Waits are written
// as loops over the guarded condition in the function that holds the lock, not as predicates:
// the analysis checks a lambda on its own, without the lock its caller holds.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.h"

namespace addons {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

class CAPABILITY("mutex") PthreadMutex {
public:
    constexpr PthreadMutex() = default;
    PthreadMutex(const PthreadMutex&) = delete;
    PthreadMutex& operator=(const PthreadMutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
    // For pthread_cond_wait and its siblings, which are called with the mutex held.
    pthread_mutex_t* native() { return &mutex_; }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a Mutex or a PthreadMutex for its scope.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets the mutex go before the end of the scope (and takes it again).
    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

private:
    M& mutex_;
    bool held_ = true;
};

// A std::condition_variable waited on with a Mutex held, as its own wait does with a
// std::unique_lock: the mutex is let go during the wait and held again when the wait returns.
class ConditionVariable {
public:
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.native(), std::adopt_lock);
        condition_.wait(held);
        held.release();  // still held, by the caller
    }
    // False once `deadline` has passed.
    template <typename Clock, typename Duration>
    bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.native(), std::adopt_lock);
        bool woken = condition_.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }
    void notify_all() { condition_.notify_all(); }
    void notify_one() { condition_.notify_one(); }

private:
    std::condition_variable condition_;
};

}  // namespace addons
