/*
 * Gives lock rules one spelling by routing each annotation through QV_THREAD_ANNOTATION, which
 * alone decides whether an attribute is written. The annotations steer compile-time analysis and
 * add no locking of their own.
 */
#pragma once

// Clang thread-safety annotations, so that lock rules are checked by the
// compiler (`-Wthread-safety`) instead of kept in comments. Under g++ they
// expand to nothing.
//
//   base::Mutex mu_;
//   int64_t bytes_ QV_GUARDED_BY(mu_);
//   void ApplyLocked() QV_REQUIRES(mu_);

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The argument is dropped unread, so a misspelt mutex name in an annotation shows up only when
// clang builds the code.
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// Guards the data pointed to, not the pointer itself, which needs QV_GUARDED_BY as well if it may
// change.
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define QV_ACQUIRED_BEFORE(...) \
  QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) \
  QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) \
  QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) \
  QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QV_RELEASE_GENERIC(...) \
  QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in
// QV_TRY_ACQUIRE(true).
#define QV_TRY_ACQUIRE(...) \
  QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE_SHARED(...) \
  QV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// Switches off the checks inside the function's body; its other annotations still bind the
// callers.
#define QV_NO_THREAD_SAFETY_ANALYSIS \
  QV_THREAD_ANNOTATION(no_thread_safety_analysis)
