/*
 * Static programs for the board.  Text (with the ELF and program headers in
 * front of it) from 0x00400000; writable data from the next page, so that the
 * two loadable segments never share a page and take different protections.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    . = 0x00400000 + SIZEOF_HEADERS;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    PROVIDE(etext = .);

    . = ALIGN(0x1000);
    .data : { *(.data .data.* .sdata .sdata.*) }
    PROVIDE(edata = .);
    .bss : { *(.sbss .sbss.* .bss .bss.* .scommon COMMON) }
    . = ALIGN(16);
    PROVIDE(end = .);
    PROVIDE(_end = .);

    /DISCARD/ : { *(.comment) *(.eh_frame) *(.note.GNU-stack) }
}
