/* The stub's core on the test board under QEMU's Xtensa "sim" machine: requests from standard
 * input, answers to standard output, both through the simulator call (semihosting). */
#include "testboard.h"

#define SYS_EXIT 1
#define SYS_READ 3
#define SYS_WRITE 4

static int32_t simcall(int32_t nr, int32_t a, int32_t b, int32_t c) {
    register int32_t a2 __asm__("a2") = nr;
    register int32_t a3 __asm__("a3") = a;
    register int32_t a4 __asm__("a4") = b;
    register int32_t a5 __asm__("a5") = c;
    __asm__ volatile(".byte 0x00, 0x51, 0x00" /* simcall */
                     : "+r"(a2), "+r"(a3)
                     : "r"(a4), "r"(a5)
                     : "memory");
    return a2;
}

static uint8_t input[0x30000];
static uint8_t flash[0x40000];
static uint8_t output[0x4000];
static struct stub core;
static struct testboard board;

void stub_main(void);

void stub_main(void) {
    uint32_t n = 0;
    int32_t r;
    while (n < sizeof input && (r = simcall(SYS_READ, 0, (int32_t)(input + n), (int32_t)(sizeof input - n))) > 0)
        n += (uint32_t)r;
    uint32_t len = testboard_run(&board, &core, input, n, flash, sizeof flash, output, sizeof output);
    simcall(SYS_WRITE, 1, (int32_t)output, (int32_t)len);
    simcall(SYS_EXIT, 0, 0, 0);
}
