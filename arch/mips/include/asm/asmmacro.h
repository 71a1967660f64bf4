#pragma once
/*
 * CP0 register names and the Status, Cause and thread-flag bits as the
 * assembly sources use them.  The C side has the same values in mipsregs.h
 * and thread_info.h.
 */
#ifdef __ASSEMBLY__

#define CP0_INDEX $0
#define CP0_RANDOM $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT $4
#define CP0_PAGEMASK $5
#define CP0_WIRED $6
#define CP0_HWRENA $7
#define CP0_BADVADDR $8
#define CP0_COUNT $9
#define CP0_ENTRYHI $10
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_EPC $14
#define CP0_PRID $15
#define CP0_CONFIG $16
#define CP0_DEBUG $23
#define CP0_DEPC $24
#define CP0_TAGLO $28
#define CP0_ERROREPC $30
#define CP0_DESAVE $31

#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU_USER 0x00000010
#define ST0_IM 0x0000ff00
#define ST0_BEV 0x00400000
#define ST0_FR 0x04000000
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000

/* The Status bits the return path keeps live instead of restoring from the
   frame: the interrupt mask, FR and CU1 may change while in the kernel. */
#define ST0_KEEP_LIVE (ST0_CU1 | ST0_FR | ST0_IM)

#define CAUSE_EXCCODE_MASK 0x7c

#define _TIF_NEED_RESCHED 0x00000004
#define _TIF_WORK_MASK 0x00000066
#define _TIF_WORK_SYSCALL_ENTRY 0x84080018
#define _TIF_WORK_SYSCALL_EXIT 0x84080008
#define _TIF_ALLWORK_MASK 0x8408006e

/* Cache operations of the exception vectors. */
#define Index_Store_Tag_D 0x09
#define Hit_Writeback_Inv_SD 0x17

/* The board's Config K0 value for uncached. */
#define CONF_CM_CMASK 7
#define CONF_CM_UNCACHED 2

#define EFAULT 14
#define ENOSYS 89

/* Status writes on this core: three no-operations, then the barrier. */
    .macro irq_hazard
    .set push
    .set noreorder
    nop
    nop
    nop
    ehb
    .set pop
    .endm

#endif
