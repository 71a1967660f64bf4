// The CACHE instruction: index and hit operations on both primary caches.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"

namespace sim {

bool Cpu::do_cache(unsigned op, uint32_t va)
{
    // The low two bits select the cache and the rest the operation: op 0x15 gives which 1, kind 5,
    // a data-side hit write-back with invalidate.
    unsigned which = op & 3, kind = op >> 2;
    if (which >= 2)
        return true;  // no secondary or tertiary cache
    if (kind < 4) {
        if (which == 0) {
            // Index operations use the address bits untranslated; an instruction-side store tag
            // with TagLo state bits 7:6 clear invalidates the whole set.
            if (kind == 0 || (kind == 2 && !(taglo_ & 0xc0)))
                caches_.icache_invalidate_index(va);
            else if (kind == 1)
                taglo_ = 0;
        } else {
            if (kind == 0)
                caches_.dcache_writeback_index(va);
            else if (kind == 1)
                taglo_ = caches_.dcache_tag_at_index(va);
            else if (kind == 2)
                caches_.dcache_discard_index(va);
        }
        return true;
    }
    Xlat x;
    // Hit operations need a translated address; a failed translation makes the instruction report
    // false.
    if (!translate(va, Acc::Cache, &x, true, va))
        return false;
    uint32_t off;
    PhysKind k = mem_.decode(x.pa, &off);
    if (k != PhysKind::Ram && k != PhysKind::Rom)
        return true;
    if (which == 0) {
        if (kind == 4)
            caches_.icache_invalidate_line(off);
        else if (kind == 5)
            caches_.fill_line(off);
    } else {
        if (kind == 4)
            caches_.dcache_discard_line(off);
        else if (kind == 5 || kind == 6)
            caches_.dcache_writeback_line(off, kind == 5);
    }
    // A hit invalidate on the instruction side also flushes this thread's fetch.
    if (which == 0 && kind == 4)
        flush_fetch();
    return true;
}

} // namespace sim
