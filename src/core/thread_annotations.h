#pragma once

// Lock rules the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety) reads these; every other compiler sees nothing.
// The capabilities themselves are the types of core/mutex.h.

#if defined(__clang__)
#define SUNUP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SUNUP_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) SUNUP_THREAD_ANNOTATION(capability(x))
// A type whose constructor takes a lock and whose destructor gives it back.
#define SCOPED_CAPABILITY SUNUP_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define GUARDED_BY(x) SUNUP_THREAD_ANNOTATION(guarded_by(x))
// The pointee, rather than the pointer, is guarded.
#define PT_GUARDED_BY(x) SUNUP_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before (after) the named ones.
#define ACQUIRED_BEFORE(...) SUNUP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SUNUP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) SUNUP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SUNUP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) SUNUP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (gives back) the lock and returns with it held (free).
#define ACQUIRE(...) SUNUP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SUNUP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SUNUP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SUNUP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) SUNUP_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SUNUP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis the lock is held here, where it cannot see so itself
// (a callback run under a lock its caller took).
#define ASSERT_CAPABILITY(x) SUNUP_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SUNUP_THREAD_ANNOTATION(lock_returned(x))
// Leaves one function unchecked; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS SUNUP_THREAD_ANNOTATION(no_thread_safety_analysis)
