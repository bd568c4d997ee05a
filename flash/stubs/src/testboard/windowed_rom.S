/* For checking the ROM-call trampoline on a windowed core (QEMU's de212): the window overflow
 * and underflow handlers that the ESP32's ROM provides at its vector base (the standard
 * sequences of the Xtensa ISA reference), a handler that ends the run on any other exception,
 * and stand-in "ROM" routines in the windowed ABI. The lx106 assembler knows none of the
 * windowed instructions, so they are spelled as bytes. */

/* RRI4 layout: op0 [3:0], t [7:4], s [11:8], r [15:12] = (offset + 64) / 4, op1 [19:16], op2. */
.macro L32E t, s, off
    .byte (\t << 4), ((((\off) + 64) / 4) << 4) | \s, 0x09
.endm
.macro S32E t, s, off
    .byte (\t << 4), ((((\off) + 64) / 4) << 4) | \s, 0x49
.endm
.macro RFWO
    .byte 0x00, 0x34, 0x00
.endm
.macro RFWU
    .byte 0x00, 0x35, 0x00
.endm
.macro ENTRY48
    .byte 0x36, 0x61, 0x00      /* entry a1, 48 */
.endm
.macro RETW
    .byte 0x90, 0x00, 0x00
.endm
.macro CALLX8_A8
    .byte 0xE0, 0x08, 0x00
.endm
/* Ends the run through the simulator call with the given exit code. */
.macro EXIT code
    movi    a2, 1
    movi    a3, \code
    .byte   0x00, 0x51, 0x00    /* simcall */
.endm

    .section .vectors, "ax"
    .align 1024
    .global window_vectors
window_vectors:
    .org window_vectors + 0x00  /* WindowOverflow4 */
    S32E 0, 5, -16
    S32E 1, 5, -12
    S32E 2, 5, -8
    S32E 3, 5, -4
    RFWO
    .org window_vectors + 0x40  /* WindowUnderflow4 */
    L32E 0, 5, -16
    L32E 1, 5, -12
    L32E 2, 5, -8
    L32E 3, 5, -4
    RFWU
    .org window_vectors + 0x80  /* WindowOverflow8 */
    S32E 0, 9, -16
    L32E 0, 1, -12
    S32E 1, 9, -12
    S32E 2, 9, -8
    S32E 3, 9, -4
    S32E 4, 0, -32
    S32E 5, 0, -28
    S32E 6, 0, -24
    S32E 7, 0, -20
    RFWO
    .org window_vectors + 0xC0  /* WindowUnderflow8 */
    L32E 1, 9, -12
    L32E 0, 9, -16
    L32E 7, 1, -12
    L32E 2, 9, -8
    L32E 4, 7, -32
    L32E 3, 9, -4
    L32E 5, 7, -28
    L32E 6, 7, -24
    L32E 7, 7, -20
    RFWU
    .org window_vectors + 0x100 /* WindowOverflow12 */
    S32E 0, 13, -16
    L32E 0, 1, -12
    S32E 1, 13, -12
    S32E 2, 13, -8
    S32E 3, 13, -4
    S32E 4, 0, -48
    S32E 5, 0, -44
    S32E 6, 0, -40
    S32E 7, 0, -36
    S32E 8, 0, -32
    S32E 9, 0, -28
    S32E 10, 0, -24
    S32E 11, 0, -20
    RFWO
    .org window_vectors + 0x140 /* WindowUnderflow12 */
    L32E 1, 13, -12
    L32E 0, 13, -16
    L32E 11, 1, -12
    L32E 2, 13, -8
    L32E 4, 11, -48
    L32E 8, 11, -32
    L32E 3, 13, -4
    L32E 5, 11, -44
    L32E 6, 11, -40
    L32E 7, 11, -36
    L32E 9, 11, -28
    L32E 10, 11, -24
    L32E 11, 11, -20
    RFWU
    .org window_vectors + 0x300 /* kernel exception: anything else went wrong */
    EXIT 90
    .org window_vectors + 0x340 /* user exception */
    EXIT 91
    .org window_vectors + 0x3C0 /* double exception */
    EXIT 92

    .section .text.windowed_rom, "ax"
    .align 4
.Lvectors:  .word window_vectors
.Lsum:      .word rom_sum

/* void install_window_vectors(void), call0 */
    .global install_window_vectors
    .align 4
install_window_vectors:
    l32r    a2, .Lvectors
    .byte   0x20, 231, 0x13     /* wsr a2, vecbase */
    rsync
    ret

/* rom_sum(n, k) = sum over i = 1..n of (i + k), one windowed call per step, each frame keeping
 * n on its stack across the call: a wrong spill or refill of any frame changes the result.
 * Frame of a call8 routine: 16 bytes of locals, its own a4..a7 save area above them, and at the
 * top the save area of its caller's caller's a0..a3. */
    .global rom_sum
    .align 4
rom_sum:
    ENTRY48
    beqz    a2, 1f
    s32i    a2, a1, 0
    addi    a10, a2, -1
    mov     a11, a3
    l32r    a8, .Lsum
    CALLX8_A8
    l32i    a4, a1, 0
    add     a2, a10, a4
    add     a2, a2, a3
    RETW
1:  movi    a2, 0
    RETW

/* rom_args(a, b, c, d, e, f) = a + 2b + 4c + 8d + 16e + 32f: every argument in its place. */
    .global rom_args
    .align 4
rom_args:
    ENTRY48
    slli    a3, a3, 1
    slli    a4, a4, 2
    slli    a5, a5, 3
    slli    a6, a6, 4
    slli    a7, a7, 5
    add     a2, a2, a3
    add     a2, a2, a4
    add     a2, a2, a5
    add     a2, a2, a6
    add     a2, a2, a7
    RETW
