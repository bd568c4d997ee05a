/* Calls a routine of the ESP32 ROM, which uses the windowed ABI, from call0 code:
 *     uint32_t rom_callv(uint32_t fn, const uint32_t args[6]);
 * callx8 rotates the window by eight, so the callee's a0..a7 are our a8..a15: the arguments go
 * into a10..a15 and the result comes back in a10. a12..a15 are ours to keep under call0 rules,
 * so they are saved, with a0. The callee builds its frames below our a1.
 *
 * When deeper calls spill our frame, the window overflow handler stores our a4..a7 16 to 32
 * bytes below the address it finds at [sp - 12] (where a windowed caller would have left its
 * stack pointer); we have no windowed caller, so that word points past a scratch area. */

    .section .text.rom_call, "ax"
    .align 4
.Lspill:    .word rom_spill_area + 32

    .global rom_callv
    .type rom_callv, @function
    .align 4
rom_callv:
    addi    a1, a1, -32
    s32i    a0, a1, 0
    s32i    a12, a1, 4
    s32i    a13, a1, 8
    s32i    a14, a1, 12
    s32i    a15, a1, 16
    l32r    a8, .Lspill
    addi    a9, a1, -16
    s32i    a8, a9, 4               /* [sp - 12] */
    l32i    a10, a3, 0
    l32i    a11, a3, 4
    l32i    a12, a3, 8
    l32i    a13, a3, 12
    l32i    a14, a3, 16
    l32i    a15, a3, 20
    .byte   0xE0, 0x02, 0x00        /* callx8 a2 */
    mov     a2, a10
    l32i    a0, a1, 0
    l32i    a12, a1, 4
    l32i    a13, a1, 8
    l32i    a14, a1, 12
    l32i    a15, a1, 16
    addi    a1, a1, 32
    ret
    .size rom_callv, . - rom_callv

    .section .bss.rom_spill_area, "aw", @nobits
    .align 4
    .global rom_spill_area
rom_spill_area:
    .space 16
