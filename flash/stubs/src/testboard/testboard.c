/*
 * Drives the stub against an in-memory board through a table of callbacks, with the board state as
 * their context. The run releases one request, then polls the stub; received bytes come only from
 * the released part of the input. A finished answer going out releases the next request, and so
 * does an idle poll, until the input is used up. The busy countdown and the clock live in
 * file-level variables instead of the board state, so runs must not overlap.
 */
#include "testboard.h"

#define SLIP_END 0xC0

/* End of the next request: just past the frame end that closes a frame with content. */
static uint32_t next_request_end(const struct testboard *tb, uint32_t from) {
    uint8_t in_frame = 0;
    uint32_t len = 0;
    for (uint32_t i = from; i < tb->in_len; ++i) {
        if (tb->in[i] == SLIP_END) {
            /* An empty frame just reopens: for C0 C0 01 C0 the second C0 counts as a new start and
               the result is 4. */
            if (in_frame && len != 0) return i + 1;
            in_frame = 1;
            len = 0;
        } else if (in_frame) {
            ++len;
        }
    }
    /* An unterminated last frame is released whole. */
    return tb->in_len;
}

/* Returns 0 once all input is released, which the run loop takes as its signal to stop. */
static int release_next(struct testboard *tb) {
    if (tb->released >= tb->in_len) return 0;
    tb->released = next_request_end(tb, tb->released);
    return 1;
}

/* Output beyond the capacity is dropped, so the returned length never exceeds out_cap. */
static void put_out(struct testboard *tb, uint8_t b) {
    if (tb->out_len < tb->out_cap) tb->out[tb->out_len++] = b;
}

/* Frame state is kept in tb, so a frame may be spread over several calls. Lengths count bytes as
   sent, escapes included. */
static void tx(void *ctx, const uint8_t *p, uint32_t n) {
    struct testboard *tb = (struct testboard *)ctx;
    for (uint32_t i = 0; i < n; ++i) {
        put_out(tb, p[i]);
        if (p[i] != SLIP_END) {
            tb->tx_frame_len++;
            continue;
        }
        /* An answer (not the 4-byte greeting) has gone out: the host sends its next request. */
        if (tb->tx_in_frame && tb->tx_frame_len >= 10) release_next(tb);
        /* An end byte both closes one frame and opens the next, so the leading end byte of a
           following frame finds length 0 and releases nothing. */
        tb->tx_in_frame = 1;
        tb->tx_frame_len = 0;
    }
}

static int rx(void *ctx) {
    struct testboard *tb = (struct testboard *)ctx;
    return tb->pos < tb->released ? tb->in[tb->pos++] : -1;
}

/* Set by an erase and counted down by each busy query: with busy_polls at 3, the stub sees busy
   three times, then ready. */
static uint32_t busy_left;

/* The caller supplies the value for an address not in the table, as erase and read_reg need
   different defaults. */
static uint32_t register_or(const struct testboard *tb, uint32_t addr, uint32_t unwritten) {
    for (uint32_t i = 0; i < TESTBOARD_REGS; ++i)
        if (tb->reg_addr[i] == addr) return tb->reg_value[i];
    return unwritten;
}

static int erase(void *ctx, uint32_t addr, uint32_t size) {
    struct testboard *tb = (struct testboard *)ctx;
    uint32_t end = size == 0 ? tb->flash_size : addr + size;
    /* The default matches no byte, because every erased address is below flash_size. */
    uint32_t keep = register_or(tb, TESTBOARD_REG_KEEP_THROUGH_ERASE, 0xFFFFFFFFu);
    if (size == 0) addr = 0;
    /* Checked before the loop, so a refused erase changes nothing and starts no busy period. */
    if (end > tb->flash_size) return -1;
    for (uint32_t a = addr; a < end; ++a)
        if (a != keep) tb->flash[a] = 0xFF;
    busy_left = tb->busy_polls;
    return 0;
}

static int busy(void *ctx) {
    (void)ctx;
    if (busy_left == 0) return 0;
    --busy_left;
    return 1;
}

static int write(void *ctx, uint32_t addr, const uint8_t *data, uint32_t n) {
    struct testboard *tb = (struct testboard *)ctx;
    /* Comparing n with the space left avoids the overflow that addr + n could have. */
    if (addr > tb->flash_size || n > tb->flash_size - addr) return -1;
    /* Programming can only clear bits, as on NOR flash: 0xF0 written over 0x3C leaves 0x30. Only
       an erase brings ones back. */
    for (uint32_t i = 0; i < n; ++i)
        tb->flash[addr + i] &= data[i];
    return 0;
}

static int read(void *ctx, uint32_t addr, uint8_t *data, uint32_t n) {
    struct testboard *tb = (struct testboard *)ctx;
    if (addr > tb->flash_size || n > tb->flash_size - addr) return -1;
    for (uint32_t i = 0; i < n; ++i)
        data[i] = tb->flash[addr + i];
    return 0;
}

static uint32_t read_reg(void *ctx, uint32_t addr) {
    /* unwritten registers read as something recognisable */
    return register_or((const struct testboard *)ctx, addr, addr ^ 0x5A5A5A5Au);
}

static void write_reg(void *ctx, uint32_t addr, uint32_t value) {
    struct testboard *tb = (struct testboard *)ctx;
    /* TESTBOARD_REGS stands for "none found". Address 0 marks an unused slot; when all slots are
       taken, a write to a new address is dropped. */
    uint32_t free_slot = TESTBOARD_REGS;
    for (uint32_t i = 0; i < TESTBOARD_REGS; ++i) {
        if (tb->reg_addr[i] == addr) {
            tb->reg_value[i] = value;
            return;
        }
        if (tb->reg_addr[i] == 0 && free_slot == TESTBOARD_REGS) free_slot = i;
    }
    if (free_slot < TESTBOARD_REGS) {
        tb->reg_addr[free_slot] = addr;
        tb->reg_value[free_slot] = value;
    }
}

static void delay_us(void *ctx, uint32_t us) {
    (void)ctx;
    (void)us;
}

/* Each look at the clock is a microsecond later. */
static uint32_t clock_us(void *ctx) {
    /* Time advances only when read, so a loop waiting on the clock ends after a fixed number of
       looks. */
    static uint32_t t;
    (void)ctx;
    return t++;
}

static void set_baud(void *ctx, uint32_t new_baud, uint32_t old_baud) {
    struct testboard *tb = (struct testboard *)ctx;
    /* Scales the current rate instead of storing the new one, so a wrong old_baud shows in the
       final line. Dividing first keeps 115200 to 921600 within 32 bits; old_baud must not be zero. */
    tb->baud = tb->baud / old_baud * new_baud;
}

uint32_t testboard_run(struct testboard *tb, struct stub *s, const uint8_t *in, uint32_t in_len,
                       uint8_t *flash, uint32_t flash_size, uint8_t *out, uint32_t out_cap) {
    static const char hex[] = "0123456789ABCDEF";
    tb->hal.ctx = tb;
    tb->hal.tx = tx;
    tb->hal.rx = rx;
    tb->hal.erase = erase;
    tb->hal.busy = busy;
    tb->hal.write = write;
    tb->hal.read = read;
    tb->hal.read_reg = read_reg;
    tb->hal.write_reg = write_reg;
    tb->hal.delay_us = delay_us;
    tb->hal.set_baud = set_baud;
    tb->hal.clock_us = clock_us;
    tb->in = in;
    tb->in_len = in_len;
    tb->pos = tb->released = 0;
    tb->out = out;
    tb->out_cap = out_cap;
    tb->out_len = 0;
    tb->flash = flash;
    tb->flash_size = flash_size;
    tb->busy_polls = 3;
    /* Zero addresses make every slot free. The flash content is left as the caller gave it. */
    for (uint32_t i = 0; i < TESTBOARD_REGS; ++i)
        tb->reg_addr[i] = tb->reg_value[i] = 0;
    tb->baud = 115200;
    tb->tx_in_frame = 0;
    tb->tx_frame_len = 0;
    busy_left = 0;

    stub_init(s, &tb->hal, flash_size);
    stub_greet(s);
    /* The greeting is too short to count as an answer, so the first request has to be released
       here. */
    release_next(tb);
    for (;;) {
        /* Nonzero means the stub still had something to do; the next request is forced out only
           when it is idle. */
        if (stub_poll(s) != 0) continue;
        if (!release_next(tb)) break; /* idle with no answer coming: the host times out */
    }
    put_out(tb, '\n');
    /* Eight hex digits, highest first: 115200 prints as 0001C200. */
    for (int shift = 28; shift >= 0; shift -= 4)
        put_out(tb, (uint8_t)hex[(tb->baud >> shift) & 15u]);
    put_out(tb, '\n');
    return tb->out_len;
}
