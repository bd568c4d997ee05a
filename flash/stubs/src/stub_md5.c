/*
 * Computes an MD5 digest over a message delivered in pieces of any size. The calls run init, then
 * any number of updates, then final, all sharing one context whose byte count also gives the fill
 * level of the gathering block. Each completed 64-byte block is folded into the four state words
 * by the transform. Final sends its padding through the ordinary update path, which changes the
 * state, so a context needs init again before it takes another message.
 */
#include "stub_md5.h"

/* floor(abs(sin(i + 1)) * 2^32) */
static const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

/* The shift must lie in 1 to 31, since 0 would shift right by the full width; x is evaluated
   twice. */
#define ROTL(x, s) ((x) << (s) | (x) >> (32u - (s)))
/* Bitwise choice without a NOT: where b is set the result is c, elsewhere d. F2 does the same with
   d choosing between b and c. */
#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define F3(b, c, d) ((b) ^ (c) ^ (d))
#define F4(b, c, d) ((c) ^ ((b) | ~(d)))
/* Updates only a; callers rotate the argument names from step to step, so no values move between
   variables. */
#define STEP(f, a, b, c, d, x, k, s)                                                               \
    do {                                                                                           \
        (a) += f((b), (c), (d)) + (x) + (k);                                                       \
        (a) = ROTL((a), (s)) + (b);                                                                \
    } while (0)

/* Four steps at a time with each round's function and shifts fixed: a loop that chose them per
 * step took three times as many instructions, and the MD5 of a whole image runs at the crystal's
 * clock. */
static void transform(uint32_t h[4], const uint8_t *p) {
    uint32_t w[16];
    /* Assembling words from bytes gives little-endian values on any host and lets p have any
       alignment. */
    for (int i = 0; i < 16; ++i, p += 4)
        w[i] = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    /* k runs on through all four loops, 16 constants each, so their order matters. */
    const uint32_t *k = K;
    for (int i = 0; i < 16; i += 4, k += 4) {
        STEP(F1, a, b, c, d, w[i], k[0], 7);
        STEP(F1, d, a, b, c, w[i + 1], k[1], 12);
        STEP(F1, c, d, a, b, w[i + 2], k[2], 17);
        STEP(F1, b, c, d, a, w[i + 3], k[3], 22);
    }
    /* Word indexes wrap modulo 16: at i = 4 this round takes words 5, 10, 15 and 4. */
    for (int i = 0; i < 16; i += 4, k += 4) {
        STEP(F2, a, b, c, d, w[(5 * i + 1) & 15], k[0], 5);
        STEP(F2, d, a, b, c, w[(5 * i + 6) & 15], k[1], 9);
        STEP(F2, c, d, a, b, w[(5 * i + 11) & 15], k[2], 14);
        STEP(F2, b, c, d, a, w[(5 * i) & 15], k[3], 20);
    }
    for (int i = 0; i < 16; i += 4, k += 4) {
        STEP(F3, a, b, c, d, w[(3 * i + 5) & 15], k[0], 4);
        STEP(F3, d, a, b, c, w[(3 * i + 8) & 15], k[1], 11);
        STEP(F3, c, d, a, b, w[(3 * i + 11) & 15], k[2], 16);
        STEP(F3, b, c, d, a, w[(3 * i + 14) & 15], k[3], 23);
    }
    for (int i = 0; i < 16; i += 4, k += 4) {
        STEP(F4, a, b, c, d, w[(7 * i) & 15], k[0], 6);
        STEP(F4, d, a, b, c, w[(7 * i + 7) & 15], k[1], 10);
        STEP(F4, c, d, a, b, w[(7 * i + 14) & 15], k[2], 15);
        STEP(F4, b, c, d, a, w[(7 * i + 21) & 15], k[3], 21);
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

void stub_md5_init(struct stub_md5 *m) {
    m->h[0] = 0x67452301;
    m->h[1] = 0xefcdab89;
    m->h[2] = 0x98badcfe;
    m->h[3] = 0x10325476;
    m->len_lo = 0;
}

void stub_md5_update(struct stub_md5 *m, const uint8_t *data, uint32_t n) {
    /* Whole blocks straight from the input; only a partial one is gathered. */
    while (n != 0) {
        /* Bytes already waiting in the block. With none waiting, 100 input bytes become one direct
           transform and 36 gathered bytes. */
        uint32_t have = m->len_lo & 63u;
        if (have == 0 && n >= 64u) {
            transform(m->h, data);
            data += 64;
            n -= 64u;
            m->len_lo += 64u;
            continue;
        }
        m->block[have] = *data++;
        --n;
        if ((++m->len_lo & 63u) == 0) transform(m->h, m->block);
    }
}

void stub_md5_final(struct stub_md5 *m, uint8_t digest[16]) {
    /* The length in bits, taken before padding because the updates below advance len_lo. The high
       word receives the three bits the shift drops: 0x20000000 bytes give lo 0 and hi 1. */
    uint32_t lo = m->len_lo << 3, hi = m->len_lo >> 29;
    uint8_t pad = 0x80;
    stub_md5_update(m, &pad, 1);
    pad = 0;
    /* Leaves exactly 8 bytes for the length. A 55-byte message needs no zeros, while a 60-byte one
       runs into a second block, up to 120. */
    while ((m->len_lo & 63) != 56)
        stub_md5_update(m, &pad, 1);
    uint8_t len[8];
    for (int i = 0; i < 4; ++i) {
        len[i] = (uint8_t)(lo >> (8 * i));
        len[4 + i] = (uint8_t)(hi >> (8 * i));
    }
    /* This fills the block and so triggers the last transform; the state may be read out only
       afterwards. */
    stub_md5_update(m, len, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = (uint8_t)(m->h[i >> 2] >> (8 * (i & 3)));
}
