#pragma once
// Codes of the break and trap instructions that mean something to the kernel.
#define BRK_USERBP 0
#define BRK_SSTEPBP 5
#define BRK_OVERFLOW 6
#define BRK_DIVZERO 7
#define BRK_RANGE 8
#define BRK_BUG 12
#define BRK_UPROBE 13
#define BRK_UPROBE_XOL 14
#define BRK_MEMU 514
#define BRK_KPROBE_BP 515
#define BRK_KPROBE_SSTEPBP 516
#define BRK_MULOVF 1023
