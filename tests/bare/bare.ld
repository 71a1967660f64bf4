/* Bare images for the simulated board: one cached segment from 0x80010000. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    . = 0x80010000;
    .text : AT(ADDR(.text) - 0x80000000) {
        _text = .;
        _stext = .;
        KEEP(*(.text.start))
        __bare_absent_start = .;
        *(.text.bare_absent.*)
        __bare_absent_end = .;
        *(.text .text.* .fixup)
        __lock_text_start = .;
        *(.spinlock.text)
        __lock_text_end = .;
        _etext = .;
        _sinittext = .;
        *(.init.text .init.text.* .exit.text)
        _einittext = .;
    }
    __ex_table : {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }
    __dbe_table : {
        __start___dbe_table = .;
        KEEP(*(__dbe_table))
        __stop___dbe_table = .;
    }
    .rodata : {
        __start_rodata = .;
        *(.rodata .rodata.*)
    }
    __end_rodata = .;
    . = ALIGN(16);
    _sdata = .;
    .data : {
        /* The per-CPU template, bounded so that tests can give CPUs copies;
           the first chunk's units start on a page. */
        . = ALIGN(4096);
        __per_cpu_load = .;
        __per_cpu_start = .;
        *(.data..percpu .data..percpu.*)
        __per_cpu_end = .;
        *(.data .data.* .sdata .sdata.* .init.data .init.data.* .init.rodata .init.rodata.* .exit.data)
        . = ALIGN(4);
        __start_ktest_suites = .;
        KEEP(*(.ktest_suites))
        __stop_ktest_suites = .;
        . = ALIGN(4);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        /* The init-call levels, for code that walks them; a bare image
           never runs them, so one linked with section collection keeps
           only the calls its suites name. */
        __initcall_start = .;
        *(.initcallearly.init)
        __initcall0_start = .;
        *(.initcall0.init .initcall0s.init)
        __initcall1_start = .;
        *(.initcall1.init .initcall1s.init)
        __initcall2_start = .;
        *(.initcall2.init .initcall2s.init)
        __initcall3_start = .;
        *(.initcall3.init .initcall3s.init)
        __initcall4_start = .;
        *(.initcall4.init .initcall4s.init)
        __initcall5_start = .;
        *(.initcall5.init .initcall5s.init .initcallrootfs.init)
        __initcall6_start = .;
        *(.initcall6.init .initcall6s.init)
        __initcall7_start = .;
        *(.initcall7.init .initcall7s.init)
        __initcall_end = .;
        __con_initcall_start = .;
        *(.con_initcall.init)
        __con_initcall_end = .;
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
    }
    _edata = .;
    /* Init code and data stay with the rest: nothing is given back, and
       there is no hibernation image. */
    __init_begin = .;
    __init_end = .;
    __nosave_begin = .;
    __nosave_end = .;
    . = ALIGN(64);
    __bss_start = .;
    .bss (NOLOAD) : { *(.sbss .sbss.* .scommon .bss .bss.* COMMON) }
    . = ALIGN(16);
    __bss_end = .;
    __bss_stop = .;
    .stack (NOLOAD) : {
        . += 0x40000;
        bare_stack_top = .;
    }
    _end = .;
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.comment) *(.eh_frame) }
}
