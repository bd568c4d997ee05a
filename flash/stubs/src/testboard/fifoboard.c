#include "fifoboard.h"

#define SLIP_END 0xC0
#define CMD_FLASH_DEFL_DATA 0x11
#define NO_TIME 0xFFFFFFFFFFFFFFFFull

struct fifoboard {
    struct stub_hal hal;
    struct fifoboard_setup su;
    struct fifoboard_stats st;
    uint64_t (*cycles)(void);
    uint64_t skipped;    /* idle ticks passed over instead of spun through */
    uint64_t board;      /* counts spent in this board's own code, which the chip does not run */
    uint64_t entered;    /* the count when the stub called into the board */
    uint64_t blocked;    /* ticks the stub spent blocked in a flash call */
    uint64_t last_read;  /* the stub's own time (run and blocked) at its last UART read */
    uint64_t last_look;  /* the stub's run time at its last look at a busy flash */
    const uint8_t *in;   /* requests */
    uint32_t in_len;
    uint32_t released;   /* end of the bytes the host has sent or is sending */
    uint32_t arrived;    /* bytes that have reached the UART */
    uint64_t next_at;    /* when byte `arrived` reaches the UART */
    uint8_t *fifo;       /* a ring of FIFOBOARD_RING; the FIFO is [fifo_tail, fifo_head) */
    uint32_t fifo_head, fifo_tail;
    uint8_t *flash;
    uint64_t flash_busy_until;
    uint64_t line_free;  /* the stub's transmit line */
    uint8_t tx_in_frame, tx_escape, tx_cmd;
    uint32_t tx_len;
    uint8_t *out;
    uint32_t out_cap, out_len;
};

static struct fifoboard fb;

/* The stub's time: what it has run, not what the board's bookkeeping costs. */
static uint64_t now(void) {
    return (fb.entered - fb.board) * 16u + fb.skipped;
}

static void enter(void) {
    fb.entered = fb.cycles();
}

static void leave(void) {
    fb.board += fb.cycles() - fb.entered;
}

/* Bytes reach the FIFO at their time whether or not the stub reads. */
static void arrive(uint64_t t) {
    while (fb.arrived < fb.released && fb.next_at <= t) {
        if (fb.su.fifo_size != 0 && fb.fifo_head - fb.fifo_tail >= fb.su.fifo_size) {
            fb.st.lost++;
        } else {
            fb.fifo[fb.fifo_head++ & (FIFOBOARD_RING - 1u)] = fb.in[fb.arrived];
            fb.st.received++;
            if (fb.fifo_head - fb.fifo_tail > fb.st.max_fill) fb.st.max_fill = fb.fifo_head - fb.fifo_tail;
        }
        fb.arrived++;
        fb.next_at += fb.su.byte_ticks;
    }
}

static uint32_t request_end(uint32_t from) {
    uint8_t in_frame = 0;
    uint32_t len = 0;
    for (uint32_t i = from; i < fb.in_len; ++i) {
        if (fb.in[i] == SLIP_END) {
            if (in_frame && len != 0) return i + 1;
            in_frame = 1;
            len = 0;
        } else if (in_frame) {
            ++len;
        }
    }
    return fb.in_len;
}

/* The host starts sending its next request at `t`. */
static void release(uint64_t t) {
    if (fb.released >= fb.in_len) return;
    arrive(t);
    fb.next_at = t + fb.su.byte_ticks;
    fb.released = request_end(fb.released);
    fb.st.requests++;
}

static void put_out(uint8_t b) {
    if (fb.out_len < fb.out_cap) fb.out[fb.out_len++] = b;
}

static void tx_board(void *ctx, const uint8_t *p, uint32_t n) {
    (void)ctx;
    uint64_t t = now();
    for (uint32_t i = 0; i < n; ++i) {
        fb.line_free = (fb.line_free > t ? fb.line_free : t) + fb.su.byte_ticks;
        put_out(p[i]);
        if (p[i] != SLIP_END) {
            if (fb.tx_len == 1) fb.tx_cmd = p[i];
            fb.tx_len++;
            continue;
        }
        if (fb.tx_in_frame && fb.tx_len >= 10) {
            fb.st.answers++;
            release(fb.line_free + (fb.tx_cmd == CMD_FLASH_DEFL_DATA ? fb.su.pause_ticks : fb.su.turn_ticks));
        }
        fb.tx_in_frame = 1;
        fb.tx_len = 0;
    }
}

static int rx_board(void *ctx) {
    (void)ctx;
    /* The longest the stub went without looking at the UART while it was busy. */
    uint64_t own = (fb.entered - fb.board) * 16u + fb.blocked;
    if (fb.last_read != 0 && own - fb.last_read > fb.st.max_gap) fb.st.max_gap = (uint32_t)(own - fb.last_read);
    fb.last_read = own;
    arrive(now());
    if (fb.fifo_head == fb.fifo_tail) return -1;
    return fb.fifo[fb.fifo_tail++ & (FIFOBOARD_RING - 1u)];
}

/* Waiting for the flash: nothing happens until it is done or the next byte arrives, so the wait
 * is passed over rather than spun through. */
static void wait_until(uint64_t t) {
    uint64_t n = now();
    if (t > n) fb.skipped += t - n;
}

static int erase_board(void *ctx, uint32_t addr, uint32_t size) {
    (void)ctx;
    if (size == 0) {
        addr = 0;
        size = fb.su.flash_size;
    }
    if (addr > fb.su.flash_size || size > fb.su.flash_size - addr) return -1;
    for (uint32_t a = addr; a < addr + size; ++a)
        fb.flash[a] = 0xFF;
    uint64_t t = fb.su.sector_ticks;
    if (size != STUB_SECTOR)
        for (t = 0; size != 0; size -= size < STUB_BLOCK ? size : STUB_BLOCK)
            t += fb.su.block_ticks;
    fb.flash_busy_until = now() + t;
    return 0;
}

/* A look at a busy flash soon after the last one, with little run between (the stub's wait loop,
 * not its work), is a wait: it lasts until the flash is done or the next byte arrives. */
#define WAIT_LOOK_TICKS (500u * 16u * 128u / 100u) /* 500 instructions */
static int busy_board(void *ctx) {
    (void)ctx;
    uint64_t t = now(), run = (fb.entered - fb.board) * 16u;
    if (t >= fb.flash_busy_until) return 0;
    if (run - fb.last_look < WAIT_LOOK_TICKS) {
        uint64_t until = fb.flash_busy_until;
        if (fb.arrived < fb.released && fb.next_at < until) until = fb.next_at;
        wait_until(until);
    }
    fb.last_look = run;
    return 1;
}

/* The call blocks while the controller sends the command; the flash then programs on its own. */
static int write_board(void *ctx, uint32_t addr, const uint8_t *data, uint32_t n) {
    (void)ctx;
    if (addr > fb.su.flash_size || n > fb.su.flash_size - addr) return -1;
    for (uint32_t i = 0; i < n; ++i)
        fb.flash[addr + i] &= data[i];
    wait_until(now() + fb.su.command_ticks);
    fb.blocked += fb.su.command_ticks;
    fb.flash_busy_until = now() + fb.su.program_call_ticks + fb.su.program_ticks * n; /* n <= 256: no overflow */
    return 0;
}

static int read_board(void *ctx, uint32_t addr, uint8_t *data, uint32_t n) {
    (void)ctx;
    if (addr > fb.su.flash_size || n > fb.su.flash_size - addr) return -1;
    for (uint32_t i = 0; i < n; ++i)
        data[i] = fb.flash[addr + i];
    return 0;
}


/* The stub's calls into the board, at no cost to the stub's time. */
static void tx(void *ctx, const uint8_t *p, uint32_t n) {
    enter();
    tx_board(ctx, p, n);
    leave();
}

static int rx(void *ctx) {
    enter();
    int r = rx_board(ctx);
    leave();
    return r;
}

static int erase(void *ctx, uint32_t addr, uint32_t size) {
    enter();
    int r = erase_board(ctx, addr, size);
    leave();
    return r;
}

static int busy(void *ctx) {
    enter();
    int r = busy_board(ctx);
    leave();
    return r;
}

static int write(void *ctx, uint32_t addr, const uint8_t *data, uint32_t n) {
    enter();
    int r = write_board(ctx, addr, data, n);
    leave();
    return r;
}

static int read(void *ctx, uint32_t addr, uint8_t *data, uint32_t n) {
    enter();
    int r = read_board(ctx, addr, data, n);
    leave();
    return r;
}

static uint32_t read_reg(void *ctx, uint32_t addr) {
    (void)ctx;
    return addr;
}

static void write_reg(void *ctx, uint32_t addr, uint32_t value) {
    (void)ctx;
    (void)addr;
    (void)value;
}

static void delay_us(void *ctx, uint32_t us) {
    (void)ctx;
    (void)us;
}

static void set_baud(void *ctx, uint32_t new_baud, uint32_t old_baud) {
    (void)ctx;
    (void)new_baud;
    (void)old_baud;
}

static uint32_t clock_us(void *ctx) {
    (void)ctx;
    enter();
    /* In 32-bit arithmetic (the lx106 has no 64-bit division): 256 ticks at a time. */
    uint32_t x = (uint32_t)(now() >> 8), d = fb.su.ticks_per_us;
    uint32_t t = x / d * 256u + x % d * 256u / d;
    leave();
    return t;
}

static void put_word(const char *name, uint32_t v) {
    static const char hex[] = "0123456789ABCDEF";
    while (*name)
        put_out((uint8_t)*name++);
    for (int shift = 28; shift >= 0; shift -= 4)
        put_out((uint8_t)hex[(v >> shift) & 15u]);
}

uint32_t fifoboard_run(struct stub *s, const uint8_t *input, uint32_t input_len, uint8_t *ring,
                       uint8_t *flash, uint8_t *out, uint32_t out_cap, uint64_t (*cycles)(void)) {
    const uint32_t *w = (const uint32_t *)input;
    fb.su.magic = w[0];
    fb.su.fifo_size = w[1];
    fb.su.byte_ticks = w[2];
    fb.su.pause_ticks = w[3];
    fb.su.turn_ticks = w[4];
    fb.su.sector_ticks = w[5];
    fb.su.block_ticks = w[6];
    fb.su.program_call_ticks = w[7];
    fb.su.program_ticks = w[8];
    fb.su.flash_size = w[9];
    fb.su.ticks_per_us = w[10];
    fb.su.command_ticks = w[11];
    if (fb.su.magic != FIFOBOARD_MAGIC || fb.su.ticks_per_us == 0) return 0;
    fb.hal.ctx = &fb;
    fb.hal.tx = tx;
    fb.hal.rx = rx;
    fb.hal.erase = erase;
    fb.hal.busy = busy;
    fb.hal.write = write;
    fb.hal.read = read;
    fb.hal.read_reg = read_reg;
    fb.hal.write_reg = write_reg;
    fb.hal.delay_us = delay_us;
    fb.hal.set_baud = set_baud;
    fb.hal.clock_us = clock_us;
    fb.cycles = cycles;
    fb.in = input + sizeof fb.su;
    fb.in_len = input_len - (uint32_t)sizeof fb.su;
    fb.fifo = ring;
    fb.flash = flash;
    fb.out = out;
    fb.out_cap = out_cap;

    stub_init(s, &fb.hal, fb.su.flash_size);
    stub_greet(s);
    enter();
    release(now());
    leave();
    for (;;) {
        if (stub_poll(s) != 0) continue;
        /* Idle: time passes until the next byte; with none coming, the host has given up. */
        enter();
        if (fb.arrived < fb.released) {
            wait_until(fb.next_at);
        } else if (fb.released < fb.in_len) {
            release(now());
        } else {
            leave();
            break;
        }
        leave();
    }
    uint64_t c = fb.cycles() - fb.board;
    fb.st.cycles_lo = (uint32_t)c;
    fb.st.cycles_hi = (uint32_t)(c >> 32);
    put_out('\n');
    put_word("received ", fb.st.received);
    put_word(" lost ", fb.st.lost);
    put_word(" max_fill ", fb.st.max_fill);
    put_word(" answers ", fb.st.answers);
    put_word(" requests ", fb.st.requests);
    put_word(" max_gap ", fb.st.max_gap);
    put_word(" counts ", fb.st.cycles_hi);
    put_word("", fb.st.cycles_lo);
    put_out('\n');
    return fb.out_len;
}
