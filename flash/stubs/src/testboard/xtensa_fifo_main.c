/* The stub's core on the FIFO board under QEMU's Xtensa "sim" machine with instruction counting:
 * the run's setup and requests from standard input, answers and statistics to standard output
 * (semihosting). The emulated cycle counter (CCOUNT) is the clock. */
#include "fifoboard.h"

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

/* The large buffers live in the machine's second RAM, above the code. */
#define EXT __attribute__((section(".ext")))
static uint8_t input[0xC0000] EXT;
static uint8_t flash[0x100000] EXT;
static uint8_t ring[FIFOBOARD_RING];
static uint8_t output[0x8000];
static struct stub core;

static uint32_t last_count;
static uint64_t total_count;

/* CCOUNT widened to 64 bits; read often enough (every UART poll) not to wrap in between. */
static uint64_t cycles(void) {
    uint32_t c;
    __asm__ volatile("rsr %0, ccount" : "=a"(c));
    total_count += (uint32_t)(c - last_count);
    last_count = c;
    return total_count;
}

void stub_main(void);

void stub_main(void) {
    uint32_t n = 0;
    int32_t r;
    while (n < sizeof input && (r = simcall(SYS_READ, 0, (int32_t)(input + n), (int32_t)(sizeof input - n))) > 0)
        n += (uint32_t)r;
    cycles();
    total_count = 0;
    uint32_t len = fifoboard_run(&core, input, n, ring, flash, output, sizeof output, cycles);
    simcall(SYS_WRITE, 1, (int32_t)output, (int32_t)len);
    simcall(SYS_EXIT, len == 0, 0, 0);
}
