#pragma once
// Lock words as the lock code sees them.  Both are a single 32-bit word whose
// stored 0 is the unlocked state, so zeroed records hold free locks.
#include <karvo/compiler.h>
#include <karvo/types.h>

// Ticket lock: `owner` is the ticket being served, `next` the next one handed
// out.  Little-endian puts `owner` at the lower address, so the holder releases
// with a 16-bit store that never disturbs a concurrent `next` increment.
typedef struct arch_spinlock {
    union {
        u32 slock;
        struct {
            u16 owner;
            u16 next;
        } h;
    };
} arch_spinlock_t;

// 0 free, 1..0x7fffffff that many readers, the sign bit alone one writer.
typedef struct arch_rwlock {
    volatile int lock;
} arch_rwlock_t;

#define TICKET_NEXT 0x10000u
#define RW_WRITER_HELD ((int)0x80000000u)

static_assert(sizeof(arch_spinlock_t) == 4, "a ticket lock is one word");
static_assert(sizeof(arch_rwlock_t) == 4, "a reader-writer lock is one word");
