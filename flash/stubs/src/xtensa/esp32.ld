/* The ESP32 stub: code in instruction RAM, literals first (l32r reaches only backwards), ending
 * before 0x400BFBC0 (build.py checks it; 1 KiB lower than the first images, to make room); data and
 * read-only data in data RAM (instruction RAM takes only 32-bit accesses); .bss and the stack in
 * data RAM the ROM loader does not use, outside the uploaded image. */
MEMORY {
    iram (rx) : ORIGIN = 0x400BDC00, LENGTH = 0x2400
    dram (rw) : ORIGIN = 0x3FFDEBA8, LENGTH = 0x3FFE0000 - 0x3FFDEBA8
    bss (rw)  : ORIGIN = 0x3FFC0000, LENGTH = 0x1EB00
}
ENTRY(_start)
SECTIONS {
    .text : {
        *(.literal .literal.*)
        *(.text .text.*)
        . = ALIGN(4); /* the ROM stores instruction RAM in whole words */
    } > iram
    .data : ALIGN(4) {
        KEEP(*(.data.ident))
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
    } > dram
    .bss (NOLOAD) : ALIGN(16) {
        _bss_start = .;
        *(.bss .bss.*)
        *(.sbss .sbss.*)
        *(COMMON)
        . = ALIGN(16);
        _bss_end = .;
        . += 0x4000;
        _stack_top = .;
    } > bss
    /DISCARD/ : { *(.comment) *(.xtensa.info) *(.xt.prop*) *(.xt.lit*) }
}
