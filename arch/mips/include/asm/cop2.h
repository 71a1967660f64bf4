#pragma once
// The coprocessor-2 notifier chain: whoever drives coprocessor 2 registers
// a block; the default one makes every use an illegal instruction.
#define CU2_EXCEPTION 0
#define CU2_LWC2_OP 1
#define CU2_LDC2_OP 2
#define CU2_SWC2_OP 3
#define CU2_SDC2_OP 4
