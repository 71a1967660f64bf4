/*
 * The reserved spaces of clear_page and copy_page, written at boot by the
 * page routine generator for the caches found.
 */
#include <asm/asm.h>

    .text
    .align  5
LEAF(clear_page)
    .space  74 * 4
EXPORT(__clear_page_end)
END(clear_page)

    .align  5
LEAF(copy_page)
    .space  338 * 4
EXPORT(__copy_page_end)
END(copy_page)
