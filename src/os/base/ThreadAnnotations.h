// Which lock guards which state, said so that a compiler checks it: clang's
// thread-safety analysis (-Wthread-safety) reads these attributes and
// reports an access to a GUARDED_BY member without its lock held, a call of
// a REQUIRES function without it, and a lock taken twice or never released.
// Other compilers (the build's g++) see nothing. The CTest tests
// os.thread_safety.* compile src/os with clang++ -Wthread-safety -Werror
// wherever clang++ is installed.
//
// Attributes cannot be spelled by a function: these are the only macros of
// the layer.
#pragma once

#if defined(__clang__)
#define LAB4_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LAB4_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock (a "capability" in clang's words).
#define CAPABILITY(name) LAB4_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a lock from its construction to its end.
#define SCOPED_CAPABILITY LAB4_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with `lock` held.
#define GUARDED_BY(lock) LAB4_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member: what it points to is guarded by `lock`.
#define PT_GUARDED_BY(lock) LAB4_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function: its caller holds these locks.
#define REQUIRES(...) LAB4_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: its caller does not hold these locks (it takes them).
#define EXCLUDES(...) LAB4_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, or gives up, these locks (or its own object).
#define ACQUIRE(...) LAB4_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LAB4_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LAB4_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the analysis cannot follow it; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS LAB4_THREAD_ANNOTATION(no_thread_safety_analysis)
