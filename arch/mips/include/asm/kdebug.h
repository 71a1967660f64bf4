#pragma once
// The events the trap code reports to the die notifier chain.
enum die_val {
    DIE_OOPS = 1,
    DIE_FP,
    DIE_TRAP,
    DIE_RI,
    DIE_PAGE_FAULT,
    DIE_BREAK,
    DIE_SSTEPBP,
    DIE_MSAFP,
    DIE_UPROBE,
    DIE_UPROBE_XOL,
};
