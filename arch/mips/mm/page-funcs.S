/*
 * The reserved spaces of clear_page and copy_page, written at boot by the
 * page routine generator for the caches found.  Until then each holds a
 * plain word loop, so that a page cleared or copied before the generator
 * has run (or in an image that never runs it) is still done right.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

#define CLEAR_PAGE_WORDS 74
#define COPY_PAGE_WORDS 338

    .text
    .set    push
    .set    noreorder

/* a0 = page */
    .align  5
LEAF(clear_page)
    addiu   a1, a0, 4096
1:  sw      zero, 0(a0)
    addiu   a0, a0, 4
    bne     a0, a1, 1b
    nop
    jr      ra
    nop
    .space  (CLEAR_PAGE_WORDS - 6) * 4
EXPORT(__clear_page_end)
END(clear_page)

/* a0 = to, a1 = from */
    .align  5
LEAF(copy_page)
    addiu   a2, a1, 4096
1:  lw      t0, 0(a1)
    addiu   a1, a1, 4
    sw      t0, 0(a0)
    bne     a1, a2, 1b
    addiu   a0, a0, 4
    jr      ra
    nop
    .space  (COPY_PAGE_WORDS - 8) * 4
EXPORT(__copy_page_end)
END(copy_page)

    .set    pop
