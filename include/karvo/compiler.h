#pragma once
// Compiler attributes and the few builtins every file uses.

#define __always_inline inline __attribute__((__always_inline__))
#define noinline __attribute__((__noinline__))
#define __noreturn __attribute__((__noreturn__))
#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __section(s) __attribute__((__section__(s)))
#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#define __weak __attribute__((__weak__))
#define __cold __attribute__((__cold__))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#define __scanf(a, b) __attribute__((__format__(scanf, a, b)))
#define __must_check [[nodiscard]]
#define __pure __attribute__((__pure__))
#define __attribute_const__ __attribute__((__const__))
#define __visible __attribute__((__externally_visible__))
#define __alias(sym) __attribute__((__alias__(#sym)))

// Marks a pointer into user space: it must go through the user-copy routines.
#ifndef __user
#define __user
#endif

// Marks a pointer to device registers: it must go through the I/O accessors.
#ifndef __iomem
#define __iomem
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")
#define unreachable() __builtin_unreachable()

// One access of the object's natural width, never torn or repeated by the compiler.
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
#define __PASTE_1(a, b) a##b
#define __PASTE(a, b) __PASTE_1(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#define __same_type(a, b) __builtin_types_compatible_p(__typeof__(a), __typeof__(b))

// Clang's thread-safety analysis: locks are capabilities, guarded data names its lock.
#define __capability(x) __attribute__((capability(x)))
#define __scoped_capability __attribute__((scoped_lockable))
#define __guarded_by(x) __attribute__((guarded_by(x)))
#define __pt_guarded_by(x) __attribute__((pt_guarded_by(x)))
#define __acquires(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define __acquires_shared(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define __releases(...) __attribute__((release_capability(__VA_ARGS__)))
#define __releases_shared(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#define __try_acquires(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define __try_acquires_shared(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#define __requires(...) __attribute__((requires_capability(__VA_ARGS__)))
#define __requires_shared(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#define __excludes(...) __attribute__((locks_excluded(__VA_ARGS__)))
#define __no_thread_safety_analysis __attribute__((no_thread_safety_analysis))

#ifdef __cplusplus
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
#else
#define __BEGIN_DECLS
#define __END_DECLS
#endif
