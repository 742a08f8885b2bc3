#pragma once
// Lock annotations: which mutex guards a member, which a function needs held. Clang checks them
// with -Wthread-safety; other compilers see nothing. Use them with tarvok::Mutex (util/mutex.hpp),
// whose lock and unlock carry the matching annotations.

#if defined(__clang__)
#define TARVOK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVOK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define TARVOK_CAPABILITY(name) TARVOK_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define TARVOK_SCOPED_CAPABILITY TARVOK_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the mutex held.
#define TARVOK_GUARDED_BY(mu) TARVOK_THREAD_ANNOTATION(guarded_by(mu))
// The caller must hold the mutex.
#define TARVOK_REQUIRES(...) TARVOK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the mutex (the function takes it).
#define TARVOK_EXCLUDES(...) TARVOK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TARVOK_ACQUIRE(...) TARVOK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARVOK_RELEASE(...) TARVOK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARVOK_TRY_ACQUIRE(...) TARVOK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// After the call the analysis takes the mutex as held (a run-time check stands behind it).
#define TARVOK_ASSERT_CAPABILITY(mu) TARVOK_THREAD_ANNOTATION(assert_capability(mu))
