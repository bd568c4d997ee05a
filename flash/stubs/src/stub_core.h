/* The flasher stub's portable core: SLIP framing, packet checks, command dispatch and the flash
 * commands. It knows the chip only through struct stub_hal, so the same code runs on the chip,
 * natively under test and inside the simulator. */
#ifndef BRIVAN_STUB_CORE_H
#define BRIVAN_STUB_CORE_H

#include <stdint.h>

#include "stub_inflate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* STUB_TEST_UNPOLLED builds, for tests only, the stub as it was before it read the UART during
 * its work: nothing read while a block inflates, output handed on only when the 32 KiB window
 * fills or the input ends, programs of a whole page. Its functions take other names, so that it
 * links beside the real one. The chip's image never has it. */
#ifdef STUB_TEST_UNPOLLED
#define stub_init unpolled_stub_init
#define stub_greet unpolled_stub_greet
#define stub_rx unpolled_stub_rx
#define stub_poll unpolled_stub_poll
#define stub_finish unpolled_stub_finish
#define stub_run unpolled_stub_run
#endif

/* Largest data block of FLASH_DATA / FLASH_DEFL_DATA; a frame holds it plus two headers. */
#define STUB_MAX_BLOCK 0x4000u
#define STUB_FRAME_MAX (8u + 16u + STUB_MAX_BLOCK)
#define STUB_SECTOR 0x1000u
#define STUB_BLOCK 0x10000u
#define STUB_PAGE 0x100u
/* The most the core programs in one call, within one aligned piece of this size (so never across
 * a 256-byte page): half the SPI controller's 64-byte buffer. */
#ifdef STUB_TEST_UNPOLLED
#define STUB_WRITE_CHUNK STUB_PAGE
#else
#define STUB_WRITE_CHUNK 32u
#endif
/* The longest the core waits for the flash to finish, in microseconds, before it answers with
 * STUB_E_FAILED: about twice the data-sheet maxima of common 32 Mbit parts (sector 400 ms,
 * 64 KiB block 2 s, chip 50 s, page program 3 ms); a bigger part's chip erase takes longer. */
#define STUB_WAIT_SECTOR_US 1000000u
#define STUB_WAIT_BLOCK_US 4000000u
#define STUB_WAIT_CHIP_US 200000000u
#define STUB_WAIT_PROGRAM_US 10000u
/* The most output that waits for the flash while the next inflates: well within the inflater's
 * window, which the next output then cannot reach. */
#define STUB_BACKLOG 0x4000u
/* Flash read for MD5 between two looks at the UART. */
#define STUB_READ_CHUNK 256u

/* Error codes after a failure status. */
enum {
    STUB_E_BAD_LENGTH = 0xC0,
    STUB_E_BAD_CHECKSUM = 0xC1,
    STUB_E_BAD_SEQUENCE = 0xC2,
    STUB_E_NOT_WRITING = 0xC3,
    STUB_E_FAILED = 0xC4,
    STUB_E_INFLATE = 0xC5,
    STUB_E_TOO_MUCH_DATA = 0xC6,
    STUB_E_NOT_ENOUGH_DATA = 0xC7,
    STUB_E_OUT_OF_RANGE = 0xC8,
    STUB_E_NOT_IMPLEMENTED = 0xFF
};

struct stub_hal {
    void *ctx;
    /* Raw bytes out of the UART, in order. */
    void (*tx)(void *ctx, const uint8_t *bytes, uint32_t n);
    /* The next received byte, or -1 when none is waiting. Never blocks. */
    int (*rx)(void *ctx);
    /* Starts erasing a 4 KiB sector or a 64 KiB block at `addr` (size STUB_SECTOR or
     * STUB_BLOCK), or the whole chip (size 0). 0 when started. */
    int (*erase)(void *ctx, uint32_t addr, uint32_t size);
    /* 1 while an erase or program runs, 0 when it is done, negative when it failed. */
    int (*busy)(void *ctx);
    /* Starts programming n bytes (at most STUB_WRITE_CHUNK, within one aligned piece of that
     * size); busy() until they are programmed. 0 when started. */
    int (*write)(void *ctx, uint32_t addr, const uint8_t *data, uint32_t n);
    int (*read)(void *ctx, uint32_t addr, uint8_t *data, uint32_t n);
    uint32_t (*read_reg)(void *ctx, uint32_t addr);
    void (*write_reg)(void *ctx, uint32_t addr, uint32_t value);
    void (*delay_us)(void *ctx, uint32_t us);
    /* Switches the UART to new_baud once the last answer has left; old_baud is the rate the
     * line runs at now. */
    void (*set_baud)(void *ctx, uint32_t new_baud, uint32_t old_baud);
    /* A free-running microsecond count (it may wrap), for the deadlines of flash waits. */
    uint32_t (*clock_us)(void *ctx);
};

struct stub_write {
    uint8_t active;
    uint8_t compressed;
    uint8_t failure; /* an error found after the block was acknowledged */
    uint32_t offset;
    uint32_t size; /* uncompressed size (compressed) or erase size (plain) */
    uint32_t blocks;
    uint32_t block_size;
    uint32_t next_seq;
    uint32_t produced;
    uint32_t erased_to;
    uint32_t end; /* of the region, a whole sector */
};

struct stub {
    const struct stub_hal *hal;
    uint32_t flash_size;

    /* Receive side: frames are decoded into rx; a complete frame is held there until served. */
    uint8_t *rx;
    uint8_t *spare; /* the other frame buffer: it holds the pending block */
    uint32_t rx_len;
    uint8_t in_frame;
    uint8_t escape;
    uint8_t bad;
    uint8_t held;
    uint8_t sum; /* the checksum of the data block in rx */

    /* A data block acknowledged but not yet written. */
    const uint8_t *pend;
    uint32_t pend_len;
    uint8_t pending;
    /* The size of the erase started ahead at wr.erased_to, not yet waited for; 0: none. */
    uint32_t erasing;
    /* A program started and not yet waited for. */
    uint8_t programming;
    /* Output waiting for the flash, in the inflater's window or the block. */
    const uint8_t *bl;
    uint32_t bl_len;

    struct stub_write wr;
    struct stub_inflate inf;
    uint8_t buf_a[STUB_FRAME_MAX];
    uint8_t buf_b[STUB_FRAME_MAX];
};

void stub_init(struct stub *s, const struct stub_hal *hal, uint32_t flash_size);
/* Sends the greeting frame "OHAI". */
void stub_greet(struct stub *s);
/* One received byte through the SLIP decoder. */
void stub_rx(struct stub *s, uint8_t byte);
/* Does one piece of work: the pending write, else the held frame. 0 when there was nothing to do
 * (it may then have started erasing ahead). */
int stub_poll(struct stub *s);
/* Finishes the pending write, if any. */
void stub_finish(struct stub *s);
/* Never returns: reads the UART and serves frames. */
void stub_run(struct stub *s);

#ifdef __cplusplus
}
#endif

#endif
