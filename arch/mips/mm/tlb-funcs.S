/*
 * The reserved spaces the TLB handler generator fills at boot.  They stay
 * zero until then: a handler that has not been generated is never installed.
 */
#include <asm/asm.h>

    .text
    .align  5
LEAF(handle_tlbl)
    .space  128 * 4
EXPORT(handle_tlbl_end)
END(handle_tlbl)

    .align  5
LEAF(handle_tlbs)
    .space  128 * 4
EXPORT(handle_tlbs_end)
END(handle_tlbs)

    .align  5
LEAF(handle_tlbm)
    .space  128 * 4
EXPORT(handle_tlbm_end)
END(handle_tlbm)

    .align  5
LEAF(tlbmiss_handler_setup_pgd)
    .space  18 * 4
EXPORT(tlbmiss_handler_setup_pgd_end)
END(tlbmiss_handler_setup_pgd)
