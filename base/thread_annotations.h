#pragma once
// Clang's thread-safety annotations, under the kit's names. They state which lock guards a member
// and which locks a function needs, takes or gives back, so that `clang++ -Wthread-safety` finds a
// guarded member used without its lock at compile time. GCC ignores them: they expand to nothing.
//
//   class Registry {
//     void Add(Item item) ORVANE_EXCLUDES(mu_);
//     void AddLocked(Item item) ORVANE_REQUIRES(mu_);
//     runtime::Mutex mu_;
//     std::vector<Item> items_ ORVANE_GUARDED_BY(mu_);
//   };
//
// This header includes nothing, so that any folder may use it.

#if defined(__clang__)
#define ORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVANE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex" names the kind in the compiler's messages).
#define ORVANE_CAPABILITY(kind) ORVANE_THREAD_ANNOTATION(capability(kind))
// A guard type: its constructor takes a lock and its destructor gives it back.
#define ORVANE_SCOPED_CAPABILITY ORVANE_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the lock held (reads with it held at least shared).
#define ORVANE_GUARDED_BY(lock) ORVANE_THREAD_ANNOTATION(guarded_by(lock))
// The object the pointer (or smart pointer) member points to is guarded by the lock.
#define ORVANE_PT_GUARDED_BY(lock) ORVANE_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller holds the locks (exclusively, or at least shared).
#define ORVANE_REQUIRES(...) ORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORVANE_REQUIRES_SHARED(...) ORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define ORVANE_EXCLUDES(...) ORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the locks and returns with them held (no argument: the object itself).
#define ORVANE_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVANE_ACQUIRE_SHARED(...) ORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function gives back locks its caller held (GENERIC: held exclusively or shared).
#define ORVANE_RELEASE(...) ORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORVANE_RELEASE_SHARED(...) ORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ORVANE_RELEASE_GENERIC(...) ORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the locks when it returns `success` (true or false).
#define ORVANE_TRY_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ORVANE_TRY_ACQUIRE_SHARED(...) ORVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The function checks (at run time, or by construction) that the lock is held; the analysis
// believes it from there on.
#define ORVANE_ASSERT_CAPABILITY(lock) ORVANE_THREAD_ANNOTATION(assert_capability(lock))
#define ORVANE_ASSERT_SHARED_CAPABILITY(lock) ORVANE_THREAD_ANNOTATION(assert_shared_capability(lock))
// The function returns a reference to the lock given.
#define ORVANE_RETURN_CAPABILITY(lock) ORVANE_THREAD_ANNOTATION(lock_returned(lock))

// The analysis skips this function. Only for small functions whose locking it cannot follow,
// with a comment that says why.
#define ORVANE_NO_THREAD_SAFETY_ANALYSIS ORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
