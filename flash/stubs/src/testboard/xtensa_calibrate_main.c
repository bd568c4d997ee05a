/* Instruction counts of the stub's core work under QEMU's Xtensa "sim" machine with instruction
 * counting, for the simulator's device clock: inflating a zlib stream from standard input (output
 * handed to a sink that only counts, the poll callback a plain return) and MD5 over that output.
 * Prints "inflated N inflate C md5 C streamed N" in hex (emulated cycle counts). */
#include "stub_inflate.h"
#include "stub_md5.h"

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

#define EXT __attribute__((section(".ext")))
static uint8_t input[0xC0000] EXT;
static uint8_t image[0x100000] EXT;
static struct stub_inflate inf;
static uint32_t produced;
static uint8_t text[160];
static uint32_t text_len;

static uint32_t ccount(void) {
    uint32_t c;
    __asm__ volatile("rsr %0, ccount" : "=a"(c));
    return c;
}

/* Copies the output (as the stub's sink copies it into program calls). */
static int sink(void *ctx, const uint8_t *data, uint32_t n) {
    (void)ctx;
    for (uint32_t i = 0; i < n && produced < sizeof image; ++i)
        image[produced++] = data[i];
    return 0;
}

static void poll(void *ctx) {
    (void)ctx;
}

static void put_word(const char *name, uint32_t v) {
    static const char hex[] = "0123456789ABCDEF";
    while (*name)
        text[text_len++] = (uint8_t)*name++;
    for (int shift = 28; shift >= 0; shift -= 4)
        text[text_len++] = (uint8_t)hex[(v >> shift) & 15u];
}

void stub_main(void);

void stub_main(void) {
    uint32_t n = 0;
    int32_t r;
    while (n < sizeof input && (r = simcall(SYS_READ, 0, (int32_t)(input + n), (int32_t)(sizeof input - n))) > 0)
        n += (uint32_t)r;

    uint32_t t0 = ccount();
    stub_inflate_init(&inf);
    inf.poll = poll;
    /* In blocks of 16 KiB, as the uploader sends them. */
    int done = 0;
    for (uint32_t at = 0; at < n; at += 0x4000)
        done = stub_inflate_run(&inf, input + at, n - at < 0x4000 ? n - at : 0x4000, sink, 0);
    uint32_t t1 = ccount();
    struct stub_md5 md5;
    uint8_t digest[16];
    stub_md5_init(&md5);
    stub_md5_update(&md5, image, produced);
    stub_md5_final(&md5, digest);
    uint32_t t2 = ccount();

    put_word("inflated ", produced);
    put_word(" inflate ", t1 - t0);
    put_word(" md5 ", t2 - t1);
    put_word(" streamed ", n);
    put_word(" done ", (uint32_t)done);
    text[text_len++] = '\n';
    simcall(SYS_WRITE, 1, (int32_t)text, (int32_t)text_len);
    simcall(SYS_EXIT, done != STUB_INFLATE_DONE, 0, 0);
}
