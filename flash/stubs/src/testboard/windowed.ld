/* The trampoline check on QEMU's de212 "sim" machine: its instruction and data RAM. */
MEMORY {
    reset (rx) : ORIGIN = 0x50000000, LENGTH = 0x100
    iram (rx)  : ORIGIN = 0x40000000, LENGTH = 0x20000
    dram (rw)  : ORIGIN = 0x3FFE0000, LENGTH = 0x20000
}
ENTRY(_reset)
SECTIONS {
    .reset : { KEEP(*(.reset)) } > reset
    .vectors : { KEEP(*(.vectors)) } > iram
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
        . += 0x8000; /* 300 frames of 48 bytes */
        _stack_top = .;
    } > dram
}
