/* Calls the stand-in windowed "ROM" routines through the trampoline from call0 code, deep enough
 * that register windows spill and refill many times, and checks every result and that the
 * caller's own registers and stack survive. Prints one line per check; the exit code is the
 * number of failures. */
#include <stdint.h>

#include "rom_call.h"

#define SYS_EXIT 1
#define SYS_WRITE 4

void install_window_vectors(void);
void rom_sum(void);
void rom_args(void);
void stub_main(void);

static int32_t simcall(int32_t nr, int32_t a, int32_t b, int32_t c) {
    register int32_t a2 __asm__("a2") = nr;
    register int32_t a3 __asm__("a3") = a;
    register int32_t a4 __asm__("a4") = b;
    register int32_t a5 __asm__("a5") = c;
    __asm__ volatile(".byte 0x00, 0x51, 0x00" : "+r"(a2), "+r"(a3) : "r"(a4), "r"(a5) : "memory");
    return a2;
}

static char line[64];

static void report(const char *what, uint32_t got, uint32_t want) {
    static const char hex[] = "0123456789abcdef";
    uint32_t n = 0;
    const char *verdict = got == want ? "ok " : "FAIL ";
    while (*verdict)
        line[n++] = *verdict++;
    while (*what)
        line[n++] = *what++;
    line[n++] = ' ';
    for (int s = 28; s >= 0; s -= 4)
        line[n++] = hex[(got >> s) & 15u];
    line[n++] = '\n';
    simcall(SYS_WRITE, 1, (int32_t)line, (int32_t)n);
}

static uint32_t expected_sum(uint32_t n, uint32_t k) {
    uint32_t s = 0;
    for (uint32_t i = 1; i <= n; ++i)
        s += i + k;
    return s;
}

void stub_main(void) {
    static const uint32_t depths[] = {0, 1, 3, 4, 5, 9, 17, 100, 300};
    uint32_t failures = 0;
    install_window_vectors();
    /* Values live across the calls, held in registers the call0 rules keep. */
    volatile uint32_t canary = 0xC0FFEE00u;
    uint32_t total = 0, want_total = 0;
    for (uint32_t i = 0; i < sizeof depths / sizeof depths[0]; ++i) {
        uint32_t d = depths[i];
        const uint32_t sum_args[6] = {d, i + 7, 0, 0, 0, 0};
        uint32_t got = rom_callv((uint32_t)rom_sum, sum_args);
        uint32_t want = expected_sum(d, i + 7);
        report("rom_sum", got, want);
        failures += got != want;
        total += got;
        want_total += want;
    }
    static const uint32_t six[6] = {1, 2, 3, 4, 5, 6};
    uint32_t args = rom_callv((uint32_t)rom_args, six);
    report("rom_args", args, 1 + 4 + 12 + 32 + 80 + 192);
    failures += args != 1 + 4 + 12 + 32 + 80 + 192;
    report("caller_registers", total, want_total);
    failures += total != want_total;
    report("caller_stack", canary, 0xC0FFEE00u);
    failures += canary != 0xC0FFEE00u;
    simcall(SYS_EXIT, (int32_t)failures, 0, 0);
}
