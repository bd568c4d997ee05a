#include "stub_core.h"

#include "stub_md5.h"

enum {
    CMD_FLASH_BEGIN = 0x02,
    CMD_FLASH_DATA = 0x03,
    CMD_FLASH_END = 0x04,
    CMD_SYNC = 0x08,
    CMD_WRITE_REG = 0x09,
    CMD_READ_REG = 0x0A,
    CMD_SPI_SET_PARAMS = 0x0B,
    CMD_SPI_ATTACH = 0x0D,
    CMD_CHANGE_BAUDRATE = 0x0F,
    CMD_FLASH_DEFL_BEGIN = 0x10,
    CMD_FLASH_DEFL_DATA = 0x11,
    CMD_FLASH_DEFL_END = 0x12,
    CMD_SPI_FLASH_MD5 = 0x13,
    CMD_ERASE_FLASH = 0xD0,
    CMD_ERASE_REGION = 0xD1
};

#define SLIP_END 0xC0
#define SLIP_ESC 0xDB
#define SLIP_ESC_END 0xDC
#define SLIP_ESC_ESC 0xDD
#define MIN_BAUD 300u
#define MAX_BAUD 5000000u

static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* --- Transmit --- */

static void tx_escaped(struct stub *s, const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t esc[2] = {SLIP_ESC, p[i] == SLIP_END ? SLIP_ESC_END : SLIP_ESC_ESC};
        if (p[i] == SLIP_END || p[i] == SLIP_ESC)
            s->hal->tx(s->hal->ctx, esc, 2);
        else
            s->hal->tx(s->hal->ctx, p + i, 1);
    }
}

static void respond(struct stub *s, uint8_t cmd, uint32_t value, const uint8_t *out, uint32_t n,
                    uint8_t error) {
    const uint8_t end = SLIP_END;
    uint32_t size = n + 2;
    uint8_t head[8] = {0x01, cmd, (uint8_t)size, (uint8_t)(size >> 8),
                       (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                       (uint8_t)(value >> 24)};
    uint8_t status[2] = {error != 0, error};
    s->hal->tx(s->hal->ctx, &end, 1);
    tx_escaped(s, head, sizeof head);
    tx_escaped(s, out, n);
    tx_escaped(s, status, sizeof status);
    s->hal->tx(s->hal->ctx, &end, 1);
}

static void ok(struct stub *s, uint8_t cmd) {
    respond(s, cmd, 0, 0, 0, 0);
}

void stub_greet(struct stub *s) {
    static const uint8_t greeting[6] = {SLIP_END, 'O', 'H', 'A', 'I', SLIP_END};
    s->hal->tx(s->hal->ctx, greeting, sizeof greeting);
}

/* --- Receive --- */

void stub_rx(struct stub *s, uint8_t b) {
    if (b == SLIP_END) {
        if (s->held) {
            /* No room for another frame until the held one is served: drop this one. */
            s->in_frame = 1;
            s->bad = 1;
            return;
        }
        if (s->in_frame && s->rx_len != 0 && !s->bad && !s->escape)
            s->held = 1;
        else
            s->rx_len = 0;
        s->in_frame = 1;
        s->bad = 0;
        s->escape = 0;
        return;
    }
    if (!s->in_frame || s->bad) return;
    if (s->held) {
        s->bad = 1;
        return;
    }
    if (s->escape) {
        s->escape = 0;
        if (b == SLIP_ESC_END) {
            b = SLIP_END;
        } else if (b == SLIP_ESC_ESC) {
            b = SLIP_ESC;
        } else {
            s->bad = 1;
            return;
        }
    } else if (b == SLIP_ESC) {
        s->escape = 1;
        return;
    }
    if (s->rx_len >= STUB_FRAME_MAX) {
        s->bad = 1;
        return;
    }
    /* A data block's checksum, summed as it arrives so that its answer need not wait for it:
     * it covers what follows the two headers. */
    if (s->rx_len == 0) s->sum = 0xEF;
    if (s->rx_len >= 24) s->sum ^= b;
    s->rx[s->rx_len++] = b;
}

/* Takes what the UART holds. The chip's receive FIFO holds 128 bytes, which arrive in 0.64 ms at
 * 2 Mbaud; bytes that find it full are lost. So every stretch of work (inflating, programming,
 * erasing, checksums, MD5) calls this at shorter intervals than that, at any CPU clock. */
static void pump(void *ctx) {
    struct stub *s = (struct stub *)ctx;
    int c;
    while ((c = s->hal->rx(s->hal->ctx)) >= 0)
        stub_rx(s, (uint8_t)c);
}

/* 0 once the flash is idle; -1 when it failed or stayed busy past `limit_us`. */
static int wait_idle(struct stub *s, uint32_t limit_us) {
    uint32_t start = s->hal->clock_us(s->hal->ctx);
    int b;
    while ((b = s->hal->busy(s->hal->ctx)) > 0) {
        if (s->hal->clock_us(s->hal->ctx) - start > limit_us) return -1;
        pump(s);
    }
    return b < 0 ? -1 : 0;
}

/* Erases (or, when `started`, waits for the erase the flash has begun). An erase the flash
 * reports done may still have left data (a protected or worn sector): its first word must read
 * as erased. */
static int erase(struct stub *s, uint32_t offset, uint32_t size, int started) {
    uint32_t first = 0;
    uint32_t limit = size == 0           ? STUB_WAIT_CHIP_US
                     : size == STUB_BLOCK ? STUB_WAIT_BLOCK_US
                                          : STUB_WAIT_SECTOR_US;
    if ((!started && s->hal->erase(s->hal->ctx, offset, size) != 0) || wait_idle(s, limit) != 0 ||
        s->hal->read(s->hal->ctx, offset, (uint8_t *)&first, 4) != 0 || first != 0xFFFFFFFFu)
        return STUB_E_FAILED;
    return 0;
}

/* --- Flash writing --- */

static int in_flash(const struct stub *s, uint32_t offset, uint32_t size) {
    return offset <= s->flash_size && size <= s->flash_size - offset;
}

/* The piece to erase at `at`: a whole 64 KiB block where [at, end) covers it, else a 4 KiB
 * sector. */
static uint32_t erase_step(uint32_t at, uint32_t end) {
    return (at & (STUB_BLOCK - 1u)) == 0 && end - at >= STUB_BLOCK ? STUB_BLOCK : STUB_SECTOR;
}

/* Starts erasing the next piece ahead of the writes; flash_idle waits for it. */
static int start_erase(struct stub *s) {
    struct stub_write *w = &s->wr;
    uint32_t step = erase_step(w->erased_to, w->end);
    int r = s->hal->erase(s->hal->ctx, w->erased_to, step);
    if (r == 0) s->erasing = step;
    return r;
}

/* Waits until the flash has done what it was given: the program started last, or the erase
 * started ahead, then checked. */
static int flash_idle(struct stub *s) {
    struct stub_write *w = &s->wr;
    uint32_t step = s->erasing;
    if (s->programming) {
        s->programming = 0;
        if (wait_idle(s, STUB_WAIT_PROGRAM_US) != 0) return -1;
    }
    if (step == 0) return 0;
    s->erasing = 0;
    if (erase(s, w->erased_to, step, 1) != 0) return -1;
    w->erased_to += step;
    return 0;
}

/* While the host sends the next block, the flash erases ahead of the data to come, up to one
 * 64 KiB block beyond what is written: an erase then rarely holds up the line. */
static void erase_early(struct stub *s) {
    struct stub_write *w = &s->wr;
    if (!w->active || s->erasing != 0 || w->failure != 0 || w->erased_to >= w->end ||
        w->erased_to >= w->offset + w->produced + STUB_BLOCK)
        return;
    if (flash_idle(s) != 0 || start_erase(s) != 0) w->failure = STUB_E_FAILED;
}

static int all_ones(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return 0;
    return 1;
}

/* Gives the flash what it can take of the output waiting for it: the erase it needs first, or
 * the program of its next piece. Without `wait` only while the flash is free, so that the next
 * bytes inflate meanwhile; with it, until all is programmed. -1 when the flash failed. */
static int drain(struct stub *s, int wait) {
    struct stub_write *w = &s->wr;
    while (s->bl_len != 0) {
        pump(s); /* a long run of 0xFF programs nothing and so never waits */
        if (!wait && (s->programming || s->erasing != 0) && s->hal->busy(s->hal->ctx) > 0)
            return 0;
        uint32_t addr = w->offset + w->produced - s->bl_len;
        uint32_t chunk = STUB_WRITE_CHUNK - (addr & (STUB_WRITE_CHUNK - 1u));
        if (chunk > s->bl_len) chunk = s->bl_len;
        int r = flash_idle(s);
        /* Erased in whole sectors: a piece lies in one. */
        if (r == 0 && w->erased_to <= addr) {
            r = start_erase(s);
            chunk = 0;
        } else if (r == 0 && !all_ones(s->bl, chunk)) {
            /* A piece of 0xFF is already there. */
            r = s->hal->write(s->hal->ctx, addr, s->bl, chunk);
            s->programming = 1;
        }
        if (r != 0) {
            s->bl_len = 0;
            s->erasing = 0;
            s->programming = 0;
            return -1;
        }
        s->bl += chunk;
        s->bl_len -= chunk;
    }
    return 0;
}

/* The block's output, programmed behind the inflater as the flash allows. It waits in the
 * inflater's window, so at most STUB_BACKLOG of it, and in one piece: where the window starts
 * over, what waits is programmed first. */
static int write_out(void *ctx, const uint8_t *data, uint32_t n) {
    struct stub *s = (struct stub *)ctx;
    struct stub_write *w = &s->wr;
    /* The inflater's fast loop reads the UART only through here. */
    pump(s);
    if (n > w->size - w->produced) {
        w->failure = STUB_E_TOO_MUCH_DATA;
        return 1;
    }
    int failed = s->bl_len != 0 && data != s->bl + s->bl_len && drain(s, 1) != 0;
    if (!failed) {
        if (s->bl_len == 0) s->bl = data;
        s->bl_len += n;
        w->produced += n;
        failed = drain(s, s->bl_len > STUB_BACKLOG) != 0;
    }
    if (failed) w->failure = STUB_E_FAILED;
    return failed;
}

void stub_finish(struct stub *s) {
    if (!s->pending) return;
    s->pending = 0;
    if (!s->wr.compressed) {
        write_out(s, s->pend, s->pend_len);
    } else {
        int r = stub_inflate_run(&s->inf, s->pend, s->pend_len, write_out, s);
        if (r == STUB_INFLATE_ERROR && s->wr.failure == 0) s->wr.failure = STUB_E_INFLATE;
    }
    /* The block's buffer takes the next block: what waits of it is programmed now. */
    if (drain(s, 1) != 0 && s->wr.failure == 0) s->wr.failure = STUB_E_FAILED;
}

/* --- Commands: each returns the error code of its answer (0: success), or ANSWERED when it has
 * sent an answer with output itself. --- */

#define ANSWERED 0x100

static int flash_begin(struct stub *s, const uint8_t *d, uint32_t n, int compressed) {
    /* 16 bytes on the ESP32; later chips add a fifth word. */
    if (n != 16 && n != 20) return STUB_E_BAD_LENGTH;
    uint32_t size = le32(d), blocks = le32(d + 4), block_size = le32(d + 8), offset = le32(d + 12);
    if (block_size == 0 || block_size > STUB_MAX_BLOCK) return STUB_E_BAD_LENGTH;
    if (!in_flash(s, offset, size)) return STUB_E_OUT_OF_RANGE;
    struct stub_write *w = &s->wr;
    w->active = 1;
    w->compressed = (uint8_t)compressed;
    w->failure = 0;
    w->offset = offset;
    w->size = size;
    w->blocks = blocks;
    w->block_size = block_size;
    w->next_seq = 0;
    w->produced = 0;
    w->erased_to = offset & ~(STUB_SECTOR - 1u);
    /* The region's end rounded up to a whole sector, within the flash. */
    offset += size;
    w->end = offset > s->flash_size - (STUB_SECTOR - 1u)
                 ? s->flash_size
                 : (offset + STUB_SECTOR - 1u) & ~(STUB_SECTOR - 1u);
    if (compressed) {
        stub_inflate_init(&s->inf);
#ifndef STUB_TEST_UNPOLLED
        s->inf.poll = pump;
        s->inf.poll_ctx = s;
#endif
    }
    return 0;
}

static int flash_data(struct stub *s, const uint8_t *d, uint32_t n, uint32_t checksum,
                      int compressed) {
    if (n < 16 || le32(d) != n - 16) return STUB_E_BAD_LENGTH;
    const uint8_t *block = d + 16;
    uint32_t len = n - 16;
    struct stub_write *w = &s->wr;
    if (checksum != s->sum) return STUB_E_BAD_CHECKSUM;
    if (!w->active || w->compressed != compressed) return STUB_E_NOT_WRITING;
    if (w->failure != 0) return w->failure;
    uint32_t seq = le32(d + 4);
    if (seq != w->next_seq || seq >= w->blocks || len > w->block_size) return STUB_E_BAD_SEQUENCE;
    /* Acknowledged now; written while the next block arrives into the other buffer. */
    w->next_seq++;
    uint8_t *frame = s->rx;
    s->rx = s->spare;
    s->spare = frame;
    s->pend = block;
    s->pend_len = len;
    s->pending = 1;
    return 0;
}

static int flash_end(struct stub *s, uint32_t n, int compressed) {
    if (n != 4) return STUB_E_BAD_LENGTH;
    struct stub_write *w = &s->wr;
    if (!w->active) return 0;
    w->active = 0;
    if (w->compressed != compressed) return STUB_E_NOT_WRITING;
    if (w->failure != 0) return w->failure;
    if (compressed && (!stub_inflate_finished(&s->inf) || w->produced != w->size))
        return STUB_E_NOT_ENOUGH_DATA;
    return 0;
}

static int erase_region(struct stub *s, const uint8_t *d, uint32_t n) {
    if (n != 8) return STUB_E_BAD_LENGTH;
    uint32_t offset = le32(d), size = le32(d + 4);
    if (((offset | size) & (STUB_SECTOR - 1u)) != 0) return STUB_E_BAD_LENGTH;
    if (!in_flash(s, offset, size)) return STUB_E_OUT_OF_RANGE;
    uint32_t end = offset + size;
    while (offset < end) {
        uint32_t step = erase_step(offset, end);
        if (erase(s, offset, step, 0) != 0) return STUB_E_FAILED;
        offset += step;
    }
    return 0;
}

static int flash_md5(struct stub *s, uint8_t cmd, const uint8_t *d, uint32_t n) {
    if (n != 16) return STUB_E_BAD_LENGTH;
    uint32_t addr = le32(d), size = le32(d + 4);
    if (!in_flash(s, addr, size)) return STUB_E_OUT_OF_RANGE;
    /* The other frame buffer is free: the pending write has finished. */
    uint8_t *chunk = s->spare;
    struct stub_md5 md5;
    stub_md5_init(&md5);
    while (size != 0) {
        uint32_t k = size < STUB_READ_CHUNK ? size : STUB_READ_CHUNK;
        if (s->hal->read(s->hal->ctx, addr, chunk, k) != 0) return STUB_E_FAILED;
        stub_md5_update(&md5, chunk, k);
        pump(s);
        addr += k;
        size -= k;
    }
    uint8_t digest[16];
    stub_md5_final(&md5, digest);
    respond(s, cmd, 0, digest, sizeof digest, 0);
    return ANSWERED;
}

static int write_reg(struct stub *s, const uint8_t *d, uint32_t n) {
    if (n == 0 || (n & 15u) != 0) return STUB_E_BAD_LENGTH;
    for (; n != 0; d += 16, n -= 16) {
        uint32_t addr = le32(d), value = le32(d + 4), mask = le32(d + 8), delay = le32(d + 12);
        /* A full mask writes without reading: some registers change when read. */
        if (mask != 0xFFFFFFFFu)
            value = (s->hal->read_reg(s->hal->ctx, addr) & ~mask) | (value & mask);
        s->hal->write_reg(s->hal->ctx, addr, value);
        if (delay != 0) s->hal->delay_us(s->hal->ctx, delay);
    }
    return 0;
}

static int change_baud(struct stub *s, uint8_t cmd, const uint8_t *d, uint32_t n) {
    if (n != 8) return STUB_E_BAD_LENGTH;
    uint32_t new_baud = le32(d), old_baud = le32(d + 4);
    if (new_baud < MIN_BAUD || new_baud > MAX_BAUD || old_baud < MIN_BAUD || old_baud > MAX_BAUD)
        return STUB_E_FAILED;
    ok(s, cmd); /* at the old rate */
    s->hal->set_baud(s->hal->ctx, new_baud, old_baud);
    return ANSWERED;
}

static int sync(const uint8_t *d, uint32_t n) {
    if (n != 36 || le32(d) != 0x20120707u) return STUB_E_BAD_LENGTH;
    for (uint32_t i = 4; i < n; ++i)
        if (d[i] != 0x55) return STUB_E_BAD_LENGTH;
    return 0;
}

static int command(struct stub *s, uint8_t cmd, const uint8_t *d, uint32_t n, uint32_t checksum) {
    switch (cmd) {
    case CMD_FLASH_BEGIN:
    case CMD_FLASH_DEFL_BEGIN:
        return flash_begin(s, d, n, cmd == CMD_FLASH_DEFL_BEGIN);
    case CMD_FLASH_DATA:
    case CMD_FLASH_DEFL_DATA:
        return flash_data(s, d, n, checksum, cmd == CMD_FLASH_DEFL_DATA);
    case CMD_FLASH_END:
    case CMD_FLASH_DEFL_END:
        return flash_end(s, n, cmd == CMD_FLASH_DEFL_END);
    case CMD_ERASE_FLASH:
        return n != 0 ? STUB_E_BAD_LENGTH : erase(s, 0, 0, 0);
    case CMD_ERASE_REGION:
        return erase_region(s, d, n);
    case CMD_SPI_FLASH_MD5:
        return flash_md5(s, cmd, d, n);
    case CMD_READ_REG:
        if (n != 4) return STUB_E_BAD_LENGTH;
        respond(s, cmd, s->hal->read_reg(s->hal->ctx, le32(d)), 0, 0, 0);
        return ANSWERED;
    case CMD_WRITE_REG:
        return write_reg(s, d, n);
    case CMD_CHANGE_BAUDRATE:
        return change_baud(s, cmd, d, n);
    case CMD_SYNC:
        return sync(d, n);
    case CMD_SPI_SET_PARAMS:
        if (n != 24) return STUB_E_BAD_LENGTH;
        s->flash_size = le32(d + 4);
        return 0;
    case CMD_SPI_ATTACH:
        return 0; /* attached at start */
    default:
        return STUB_E_NOT_IMPLEMENTED;
    }
}

static void handle(struct stub *s, const uint8_t *f, uint32_t n) {
    if (n < 8 || f[0] != 0x00) return; /* not a request */
    uint8_t cmd = f[1];
    uint32_t size = (uint32_t)f[2] | (uint32_t)f[3] << 8;
    /* A data block is answered at once; anything else may use the flash. */
    if (cmd != CMD_FLASH_DATA && cmd != CMD_FLASH_DEFL_DATA && flash_idle(s) != 0)
        s->wr.failure = STUB_E_FAILED;
    int r = size != n - 8 ? STUB_E_BAD_LENGTH : command(s, cmd, f + 8, n - 8, le32(f + 4));
    if (r != ANSWERED) respond(s, cmd, 0, 0, 0, (uint8_t)r);
}

static void serve_held(struct stub *s) {
    handle(s, s->rx, s->rx_len);
    s->rx_len = 0;
    s->held = 0;
}

void stub_init(struct stub *s, const struct stub_hal *hal, uint32_t flash_size) {
    s->hal = hal;
    s->flash_size = flash_size;
    s->rx = s->buf_a;
    s->spare = s->buf_b;
    s->rx_len = 0;
    s->in_frame = s->escape = s->bad = s->held = 0;
    s->pend = 0;
    s->pend_len = 0;
    s->pending = 0;
    s->erasing = 0;
    s->programming = 0;
    s->bl_len = 0;
    s->wr.active = 0;
    s->wr.failure = 0;
}

int stub_poll(struct stub *s) {
    pump(s);
    if (s->pending) {
        stub_finish(s);
        return 1;
    }
    if (s->held) {
        serve_held(s);
        return 1;
    }
    erase_early(s);
    return 0;
}

void stub_run(struct stub *s) {
    for (;;)
        stub_poll(s);
}
