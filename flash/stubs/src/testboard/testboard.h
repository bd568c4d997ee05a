/* A board for running the stub's core under emulation and natively alike, so that the machine
 * code can be held against the host build of the same sources. The host's requests come from
 * one input buffer and are released one frame at a time, as a host sends them: when the answer
 * to the previous one has gone out, or when the stub has fallen idle without answering. The
 * flash is memory; what the stub transmits is collected in an output buffer. */
#ifndef BRIVAN_STUB_TESTBOARD_H
#define BRIVAN_STUB_TESTBOARD_H

#include <stdint.h>

#include "stub_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESTBOARD_REGS 8u
/* A register of the board alone: written through WRITE_REG, the flash address of a byte that
 * then keeps its content through every erase (a protected or worn spot). */
#define TESTBOARD_REG_KEEP_THROUGH_ERASE 0x7E570000u

struct testboard {
    struct stub_hal hal;
    const uint8_t *in;
    uint32_t in_len;
    uint32_t pos;      /* next byte the UART gives */
    uint32_t released; /* end of what the host has sent so far */
    uint8_t *out;
    uint32_t out_cap;
    uint32_t out_len;
    uint8_t *flash;
    uint32_t flash_size;
    uint32_t busy_polls;
    uint32_t reg_addr[TESTBOARD_REGS];
    uint32_t reg_value[TESTBOARD_REGS];
    uint32_t baud;
    uint8_t tx_in_frame;
    uint32_t tx_frame_len;
};

/* Runs the stub on `in` (SLIP frames as a host sends them) with a flash of `flash_size` bytes
 * (its content as given); returns the number of output bytes, including a final line with the
 * rate the UART was left at. */
uint32_t testboard_run(struct testboard *tb, struct stub *s, const uint8_t *in, uint32_t in_len,
                       uint8_t *flash, uint32_t flash_size, uint8_t *out, uint32_t out_cap);

#ifdef __cplusplus
}
#endif

#endif
