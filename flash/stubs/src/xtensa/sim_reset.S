/* QEMU's Xtensa "sim" machine starts at the reset vector: jump to the stub's entry. */
    .section .reset, "ax"
    .global _reset
_reset:
    j       1f
    .align 4
2:  .word   _start
1:  l32r    a0, 2b
    jx      a0
