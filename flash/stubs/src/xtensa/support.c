/* What the lx106 compiler's libgcc lacks, and the two memory routines the compiler may call. */
#include <stddef.h>
#include <stdint.h>

uint32_t __udivsi3(uint32_t n, uint32_t d);
uint32_t __umodsi3(uint32_t n, uint32_t d);
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);

static uint32_t divmod(uint32_t n, uint32_t d, uint32_t *rem) {
    uint32_t q = 0, r = 0;
    for (int i = 31; i >= 0; --i) {
        r = r << 1 | ((n >> i) & 1u);
        if (r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    *rem = r;
    return q;
}

/* Kept through link-time optimisation: the calls to them appear only after it. */
__attribute__((used)) uint32_t __udivsi3(uint32_t n, uint32_t d) {
    uint32_t r;
    return divmod(n, d, &r);
}

__attribute__((used)) uint32_t __umodsi3(uint32_t n, uint32_t d) {
    uint32_t r;
    divmod(n, d, &r);
    return r;
}

void *memcpy(void *dst, const void *src, size_t n) {
    uint8_t *d = dst;
    const uint8_t *s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memset(void *dst, int c, size_t n) {
    uint8_t *d = dst;
    while (n--)
        *d++ = (uint8_t)c;
    return dst;
}
