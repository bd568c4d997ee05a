/* MD5 (RFC 1321), small and portable. */
#ifndef BRIVAN_STUB_MD5_H
#define BRIVAN_STUB_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stub_md5 {
    uint32_t h[4];
    uint32_t len_lo; /* message length in bytes: messages stay under 4 GiB (flash sizes) */
    uint8_t block[64];
};

void stub_md5_init(struct stub_md5 *m);
void stub_md5_update(struct stub_md5 *m, const uint8_t *data, uint32_t n);
void stub_md5_final(struct stub_md5 *m, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif
