/* Test builds under QEMU's Xtensa "sim" machine: code and data where the ESP32 image has them,
 * a reset vector that jumps to the entry, and room for the test boards' buffers (the large ones
 * in the second RAM). */
MEMORY {
    reset (rx) : ORIGIN = 0x50000000, LENGTH = 0x100
    iram (rx)  : ORIGIN = 0x400BE000, LENGTH = 0x40000
    dram (rw)  : ORIGIN = 0x3FFDEBA8, LENGTH = 0x3FFE0000 - 0x3FFDEBA8
    bss (rw)   : ORIGIN = 0x3FF40000, LENGTH = 0x9E000
    ext (rw)   : ORIGIN = 0x40100000, LENGTH = 0x200000
}
ENTRY(_reset)
SECTIONS {
    .reset : { KEEP(*(.reset)) } > reset
    .text : {
        *(.literal .literal.*)
        *(.text .text.*)
    } > iram
    .data : ALIGN(4) {
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
    } > dram
    .bss (NOLOAD) : ALIGN(16) {
        _bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        _bss_end = .;
        . += 0x4000;
        _stack_top = .;
    } > bss
    .ext (NOLOAD) : { *(.ext .ext.*) } > ext
}
