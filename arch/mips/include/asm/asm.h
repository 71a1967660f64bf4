#pragma once
/*
 * Symbol and frame helpers for the architecture's assembly sources.  LEAF and
 * NESTED give a routine the type and frame annotations the unwinder and the
 * symbol table read; FEXPORT marks a second entry point inside a routine.
 */
#ifdef __ASSEMBLY__

#define LEAF(symbol)                \
    .globl symbol;                  \
    .align 2;                       \
    .type symbol, @function;        \
    .ent symbol, 0;                 \
symbol:                             \
    .frame $29, 0, $31

#define NESTED(symbol, framesize, rpc) \
    .globl symbol;                  \
    .align 2;                       \
    .type symbol, @function;        \
    .ent symbol, 0;                 \
symbol:                             \
    .frame $29, framesize, rpc

#define END(function)               \
    .end function;                  \
    .size function, . - function

#define EXPORT(symbol)              \
    .globl symbol;                  \
symbol:

#define FEXPORT(symbol)             \
    .globl symbol;                  \
    .type symbol, @function;        \
symbol:

/* An exception-table entry: a fault at `insn` continues at `fixup`. */
#define EX_ENTRY(insn, fixup)       \
    .section __ex_table, "a";       \
    .word insn, fixup;              \
    .previous

#endif
