/* The vDSO: one page, headers and dynamic tables first, the trampolines at
   0x540 and 0x548, the code after them. */
PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    dynamic PT_DYNAMIC FLAGS(4);
    note PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = SIZEOF_HEADERS;
    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) } :text
    .dynsym : { *(.dynsym) } :text
    .dynstr : { *(.dynstr) } :text
    .gnu.version : { *(.gnu.version) } :text
    .gnu.version_d : { *(.gnu.version_d) } :text
    .gnu.version_r : { *(.gnu.version_r) } :text
    .MIPS.abiflags : { *(.MIPS.abiflags) } :text
    .note : { *(.note.*) } :text :note
    .dynamic : { *(.dynamic) } :text :dynamic
    . = 0x540;
    .text : {
        *(.text.sigreturn)
        *(.text .text.*)
    } :text
    /DISCARD/ : { *(.data .data.* .bss .bss.* .comment .reginfo .MIPS.options .pdr .eh_frame) }
}
