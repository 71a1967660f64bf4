/*
 * Layout of karvo.elf.  The image is entered at kernel_entry; a loader that
 * starts it at the beginning of its text meets 1 KiB of zeros (the room the
 * exception vectors once had) and then __kernel_entry, one jump to kernel_entry.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

PHDRS
{
    text PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0x80001000;
    _text = .;

    .text : AT(ADDR(.text) - 0x80000000) {
        _stext = .;
        KEEP(*(.text.head))
        *(.text .text.*)
        *(.fixup)
        *(.gnu.warning)
        . = ALIGN(16);
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        __cpuidle_text_start = .;
        *(.cpuidle.text)
        __cpuidle_text_end = .;
        __lock_text_start = .;
        *(.spinlock.text)
        __lock_text_end = .;
    } :text
    _etext = .;

    . = ALIGN(16);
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

    /* The image's ELF notes (its build ID), read through /sys/kernel/notes. */
    . = ALIGN(4);
    .notes : {
        __start_notes = .;
        KEEP(*(.note.gnu.build-id))
        __stop_notes = .;
    }

    /* Exported-symbol tables, each sorted by name at build time. */
    . = ALIGN(4);
    __ksymtab : {
        __start___ksymtab = .;
        KEEP(*(SORT(___ksymtab+*)))
        __stop___ksymtab = .;
    }
    __ksymtab_gpl : {
        __start___ksymtab_gpl = .;
        KEEP(*(SORT(___ksymtab_gpl+*)))
        __stop___ksymtab_gpl = .;
    }
    __ksymtab_gpl_future : {
        __start___ksymtab_gpl_future = .;
        KEEP(*(SORT(___ksymtab_gpl_future+*)))
        __stop___ksymtab_gpl_future = .;
    }
    __kcrctab : {
        __start___kcrctab = .;
        KEEP(*(SORT(___kcrctab+*)))
        __stop___kcrctab = .;
    }
    __kcrctab_gpl : {
        __start___kcrctab_gpl = .;
        KEEP(*(SORT(___kcrctab_gpl+*)))
        __stop___kcrctab_gpl = .;
    }
    __kcrctab_gpl_future : {
        __start___kcrctab_gpl_future = .;
        KEEP(*(SORT(___kcrctab_gpl_future+*)))
        __stop___kcrctab_gpl_future = .;
    }
    __ksymtab_strings : {
        KEEP(*(__ksymtab_strings))
    }

    /* Built-in module parameters. */
    . = ALIGN(4);
    __param : {
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
    }
    __modver : {
        __start___modver = .;
        KEEP(*(__modver))
        __stop___modver = .;
    }
    __end_rodata = .;

    . = ALIGN(4096);
    _sdata = .;
    .data : {
        . = ALIGN(8192);
        KEEP(*(.data..init_task))
        *(.data..page_aligned)
        . = ALIGN(64);
        *(.data..cacheline_aligned)
        *(.data..read_mostly)
        /* Not .data..percpu: those make the per-CPU template below. */
        *(.data .data.[!.]*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
        __start_ktest_suites = .;
        KEEP(*(.ktest_suites))
        __stop_ktest_suites = .;
    }

    /* Data that a hibernation image does not save. */
    . = ALIGN(4096);
    .data..nosave : {
        __nosave_begin = .;
        *(.data..nosave)
        . = ALIGN(4096);
        __nosave_end = .;
    }
    _edata = .;

    /* Everything from here to __init_end is given back after start-up. */
    . = ALIGN(4096);
    __init_begin = .;
    .init.text : {
        _sinittext = .;
        *(.init.text .init.text.*)
        *(.exit.text .exit.text.*)
        _einittext = .;
    }
    .init.data : {
        *(.init.data .init.data.*)
        *(.init.rodata .init.rodata.*)
        *(.exit.data .exit.data.*)
        . = ALIGN(16);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        KEEP(*(.initcall0s.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        KEEP(*(.initcall1s.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        KEEP(*(.initcall2s.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        KEEP(*(.initcall3s.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        KEEP(*(.initcall4s.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        KEEP(*(.initcall5s.init))
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        KEEP(*(.initcall6s.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        KEEP(*(.initcall7s.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    /*
     * The symbol table comes after every symbol it describes, so that
     * filling it in on the second link moves none of them.
     */
    . = ALIGN(4);
    .kallsyms : {
        KEEP(*(.kallsyms))
    }

    . = ALIGN(4096);
    .data..percpu : {
        __per_cpu_load = .;
        __per_cpu_start = .;
        *(.data..percpu..first)
        . = ALIGN(4096);
        *(.data..percpu..page_aligned)
        . = ALIGN(64);
        *(.data..percpu..read_mostly)
        *(.data..percpu)
        *(.data..percpu..shared_aligned)
        __per_cpu_end = .;
    }

    . = ALIGN(64);
    __bss_start = .;
    .sbss (NOLOAD) : {
        *(.sbss .sbss.* .scommon)
    }
    .bss (NOLOAD) : {
        *(.bss .bss.* COMMON)
    }
    . = ALIGN(4);
    __bss_stop = .;
    . = ALIGN(4096);
    _end = .;

    /DISCARD/ : {
        *(.MIPS.abiflags)
        *(.reginfo)
        *(.MIPS.options)
        *(.comment)
        *(.note.GNU-stack)
        *(.eh_frame)
    }
}
