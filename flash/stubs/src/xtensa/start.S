/* Start-up of the stub on an Xtensa core, as call0 code: interrupts masked and disabled, its own
 * stack, .bss cleared, then stub_main. With STUB_WINDOWED (the ESP32), the register-window state is set
 * up so that windowed ROM routines can be called: only our frame live, window overflow enabled.
 * The lx106 assembler knows no window registers, so those instructions are spelled as bytes. */

#define PS_WOE (1 << 18)
#define PS_INTLEVEL_MASKED 15

    .section .text.start, "ax"
    .align 4
.Lps:       .word PS_INTLEVEL_MASKED
.Lps_windowed: .word PS_WOE | PS_INTLEVEL_MASKED
.Lstack:    .word _stack_top
.Lbss:      .word _bss_start
.Lbss_end:  .word _bss_end
.Lmain:     .word stub_main

    .global _start
    .type _start, @function
    .align 4
_start:
    l32r    a2, .Lps
    wsr     a2, ps
    movi    a2, 0
    wsr     a2, intenable           /* the ROM or an earlier program may have left some enabled */
    rsync
#ifdef STUB_WINDOWED
    .byte   0x20, 72, 0x03          /* rsr a2, windowbase */
    movi    a3, 1
    ssl     a2
    sll     a3, a3
    .byte   0x30, 73, 0x13          /* wsr a3, windowstart: 1 << windowbase */
    rsync
    l32r    a2, .Lps_windowed
    wsr     a2, ps                  /* EXCM 0, so overflow exceptions are taken */
    rsync
#endif
    l32r    a1, .Lstack
    l32r    a2, .Lbss
    l32r    a3, .Lbss_end
    movi    a4, 0
1:  bgeu    a2, a3, 2f
    s32i    a4, a2, 0
    addi    a2, a2, 4
    j       1b
2:  l32r    a0, .Lmain
    callx0  a0
3:  j       3b
    .size _start, . - _start
