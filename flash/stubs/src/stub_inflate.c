/* Streaming inflate. Each step decodes one unit (a header, a symbol, a run of stored bytes, the
 * trailer) from a bit position over the carried bytes followed by the new block. When the input
 * runs out inside a unit, the position goes back to where the unit began and the bytes from there
 * on are carried into the next call; no output is produced before a unit is complete.
 *
 * Most symbols go through fast(): a 32-bit bit buffer, lookup tables of the codes up to
 * STUB_INFLATE_FAST_BITS long, matches copied a word at a time where the distance allows. It runs
 * only where a whole symbol surely lies within one input piece and the window cannot wrap; the
 * step-by-step decoder takes the rest, so both end at the same bit positions. */
#include "stub_inflate.h"

enum { S_HEADER, S_BLOCK, S_STORED, S_CODES, S_TRAILER, S_DONE, S_ERROR };
enum { STEP_OK = 0, STEP_NEED = 1, STEP_ERROR = -1, STEP_SINK = -2 };

#define ADLER_MOD 65521u

static const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                         15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                         67, 83, 99, 115, 131, 163, 195, 227, 258};
static const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                       33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const uint8_t length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct input {
    const uint8_t *a; /* carried bytes */
    uint32_t alen;
    const uint8_t *b; /* the new block */
    uint32_t bit;
    uint32_t nbits;
};

#define WINDOW_BYTES(st) ((uint8_t *)(st)->window)

static uint8_t byte_at(const struct input *in, uint32_t i) {
    return i < in->alen ? in->a[i] : in->b[i - in->alen];
}

#ifndef __XTENSA__
uint64_t stub_inflate_bits_read, stub_inflate_steps;
#endif

/* n bits, least significant first; -1 when the input ends before them. */
static int32_t bits(struct input *in, uint32_t n) {
    if (in->nbits - in->bit < n) return -1;
#ifndef __XTENSA__
    stub_inflate_bits_read += n;
#endif
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++in->bit)
        v |= (uint32_t)((byte_at(in, in->bit >> 3) >> (in->bit & 7)) & 1u) << i;
    return (int32_t)v;
}

/* Canonical Huffman decode: -1 when the input ends, -2 for a code that is not in the table. */
static int decode(struct input *in, const uint16_t *count, const uint16_t *symbol) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
        int32_t b = bits(in, 1);
        if (b < 0) return -1;
        code |= b;
        int c = count[len];
        if (code - c < first) return symbol[index + (code - first)];
        index += c;
        first = (first + c) << 1;
        code <<= 1;
    }
    return -2;
}

static void poll_now(struct stub_inflate *st) {
    if (st->poll != 0) st->poll(st->poll_ctx);
}

/* A fast table entry: code length in bits 0-3 (0: not in the table: a longer code, or none),
 * extra bits in 4-7, kind in 8-9, value (a literal, a length or distance base) from bit 16. */
#define E_LITERAL 0u
#define E_LENGTH 1u
#define E_END 2u
#define E_BAD 3u

static uint32_t litlen_entry(int sym) {
    if (sym < 256) return (uint32_t)sym << 16 | E_LITERAL << 8;
    if (sym == 256) return E_END << 8;
    sym -= 257;
    if (sym >= 29) return E_BAD << 8;
    return (uint32_t)length_base[sym] << 16 | (uint32_t)length_extra[sym] << 4 | E_LENGTH << 8;
}

static uint32_t dist_entry(int sym) {
    return (uint32_t)dist_base[sym] << 16 | (uint32_t)dist_extra[sym] << 4;
}

/* Fills the table of the codes up to STUB_INFLATE_FAST_BITS long, indexed by the input bits as
 * they come (the first bit of a code is its most significant). */
static void build_fast(struct stub_inflate *st, uint32_t *table, const uint16_t *count,
                       const uint8_t *lengths, int n, uint32_t (*entry)(int)) {
    uint16_t next[16];
    uint32_t code = 0;
    next[1] = 0;
    for (int len = 2; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = (uint16_t)code;
    }
    for (uint32_t i = 0; i < (1u << STUB_INFLATE_FAST_BITS); ++i)
        table[i] = 0;
    /* A whole table takes longer than the FIFO lasts at 2 Mbaud on a 20 MHz core. */
    poll_now(st);
    for (int s = 0; s < n; ++s) {
        if ((s & 15) == 15) poll_now(st);
        uint32_t len = lengths[s];
        if (len == 0) continue;
        uint32_t c = next[len]++;
        if (len > STUB_INFLATE_FAST_BITS) continue;
        uint32_t rev = 0;
        for (uint32_t k = 0; k < len; ++k)
            rev |= ((c >> k) & 1u) << (len - 1u - k);
        uint32_t e = entry(s) | len;
        for (uint32_t i = rev; i < (1u << STUB_INFLATE_FAST_BITS); i += 1u << len)
            table[i] = e;
    }
}

/* Builds the decoding table; returns the number of unused codes (0 for a complete code) or -1
 * for an over-subscribed one. */
static int build(uint16_t *count, uint16_t *symbol, const uint8_t *lengths, int n) {
    uint16_t offs[16];
    for (int len = 0; len < 16; ++len)
        count[len] = 0;
    for (int s = 0; s < n; ++s)
        count[lengths[s]]++;
    if (count[0] == n) return 0;
    int left = 1;
    for (int len = 1; len < 16; ++len) {
        left <<= 1;
        left -= count[len];
        if (left < 0) return -1;
    }
    offs[1] = 0;
    for (int len = 1; len < 15; ++len)
        offs[len + 1] = (uint16_t)(offs[len] + count[len]);
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0) symbol[offs[lengths[s]]++] = (uint16_t)s;
    return left;
}

/* x mod 65521 without a division (2^16 = 15 mod 65521). */
static uint32_t adler_reduce(uint32_t x) {
    x = (x & 0xFFFFu) + (x >> 16) * 15u;
    x = (x & 0xFFFFu) + (x >> 16) * 15u;
    return x >= ADLER_MOD ? x - ADLER_MOD : x;
}

static int flush(struct stub_inflate *st, stub_inflate_sink sink, void *ctx) {
    if (st->wpos == st->flushed) return 0;
    const uint8_t *p = WINDOW_BYTES(st) + st->flushed;
    uint32_t n = st->wpos - st->flushed;
    uint32_t a = st->adler_a, b = st->adler_b;
    /* Reduced once per piece: a piece of up to 5552 bytes cannot overflow b. */
    for (uint32_t done = 0; done < n;) {
        uint32_t k = n - done < 5552u ? n - done : 5552u;
        for (const uint8_t *q = p + done, *e = q + k; q != e; ++q) {
            a += *q;
            b += a;
        }
        a = adler_reduce(a);
        b = adler_reduce(b);
        done += k;
    }
    st->adler_a = a;
    st->adler_b = b;
    st->flushed = st->wpos;
    if (st->wpos == STUB_INFLATE_WINDOW) st->wpos = st->flushed = 0;
    return sink(ctx, p, n);
}

static int put(struct stub_inflate *st, uint8_t v, stub_inflate_sink sink, void *ctx) {
    WINDOW_BYTES(st)[st->wpos++] = v;
    st->total++;
    /* The window's size is a multiple of the flush size; output of a long match goes on as it is
     * made, and the sink takes its time to poll. */
    if ((st->wpos & (STUB_INFLATE_FLUSH - 1u)) == 0 && flush(st, sink, ctx) != 0) return STEP_SINK;
    return STEP_OK;
}

static void fixed_tables(struct stub_inflate *st) {
    uint8_t lengths[288];
    for (int s = 0; s < 288; ++s)
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build(st->lcount, st->lsym, lengths, 288);
    build_fast(st, st->lfast, st->lcount, lengths, 288, litlen_entry);
    poll_now(st);
    for (int s = 0; s < 30; ++s)
        lengths[s] = 5;
    build(st->dcount, st->dsym, lengths, 30);
    build_fast(st, st->dfast, st->dcount, lengths, 30, dist_entry);
}

#define NEED_BITS(var, in, n)                                                                      \
    do {                                                                                           \
        var = bits(in, n);                                                                         \
        if (var < 0) return STEP_NEED;                                                             \
    } while (0)

static int dynamic_tables(struct stub_inflate *st, struct input *in) {
    uint8_t lengths[286 + 30];
    int32_t v;
    NEED_BITS(v, in, 5);
    int nlen = v + 257;
    NEED_BITS(v, in, 5);
    int ndist = v + 1;
    NEED_BITS(v, in, 4);
    int ncode = v + 4;
    if (nlen > 286 || ndist > 30) return STEP_ERROR;
    for (int i = 0; i < 19; ++i)
        lengths[i] = 0;
    for (int i = 0; i < ncode; ++i) {
        NEED_BITS(v, in, 3);
        lengths[length_order[i]] = (uint8_t)v;
    }
    if (build(st->lcount, st->lsym, lengths, 19) != 0) return STEP_ERROR;
    int i = 0;
    while (i < nlen + ndist) {
        if ((i & 15) == 0) poll_now(st);
        int sym = decode(in, st->lcount, st->lsym);
        if (sym == -1) return STEP_NEED;
        if (sym < 0) return STEP_ERROR;
        if (sym < 16) {
            lengths[i++] = (uint8_t)sym;
            continue;
        }
        uint8_t repeat_of = 0;
        int times;
        if (sym == 16) {
            if (i == 0) return STEP_ERROR;
            repeat_of = lengths[i - 1];
            NEED_BITS(v, in, 2);
            times = 3 + v;
        } else if (sym == 17) {
            NEED_BITS(v, in, 3);
            times = 3 + v;
        } else {
            NEED_BITS(v, in, 7);
            times = 11 + v;
        }
        if (i + times > nlen + ndist) return STEP_ERROR;
        while (times--)
            lengths[i++] = repeat_of;
    }
    if (lengths[256] == 0) return STEP_ERROR;
    poll_now(st);
    int left = build(st->lcount, st->lsym, lengths, nlen);
    if (left < 0 || (left > 0 && nlen - st->lcount[0] != 1)) return STEP_ERROR;
    build_fast(st, st->lfast, st->lcount, lengths, nlen, litlen_entry);
    poll_now(st);
    left = build(st->dcount, st->dsym, lengths + nlen, ndist);
    if (left < 0 || (left > 0 && ndist - st->dcount[0] != 1)) return STEP_ERROR;
    build_fast(st, st->dfast, st->dcount, lengths + nlen, ndist, dist_entry);
    return STEP_OK;
}

/* Copies a match ending at most at the window's end. */
static void copy_match(uint8_t *w, uint32_t wpos, uint32_t dist, uint32_t len) {
    uint8_t *d = w + wpos;
    if (dist > wpos) { /* the source wraps round the window's end */
        uint32_t from = wpos + STUB_INFLATE_WINDOW - dist;
        while (len--) {
            *d++ = w[from];
            from = (from + 1u) & (STUB_INFLATE_WINDOW - 1u);
        }
        return;
    }
    const uint8_t *s = d - dist;
    /* Word copies need source and destination aligned alike; a word read ahead of what this
     * match writes needs a distance of at least 4. */
    if (len >= 8u && (dist & 3u) == 0) {
        for (; (wpos & 3u) != 0; ++wpos, --len)
            *d++ = *s++;
        uint32_t *dw = (uint32_t *)(void *)d;
        const uint32_t *sw = (const uint32_t *)(const void *)s;
        for (; len >= 4u; len -= 4u)
            *dw++ = *sw++;
        d = (uint8_t *)dw;
        s = (const uint8_t *)sw;
    } else {
        /* In order, so that a short distance repeats what this copy has just written. */
        for (; len >= 4u; len -= 4u, d += 4, s += 4) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = s[3];
        }
    }
    while (len--)
        *d++ = *s++;
}

/* Input bytes a symbol with its extra bits can take from the input piece, with the bit buffer's
 * read-ahead; the fast loop stops this far before the piece's end. */
#define FAST_MARGIN 12u
/* Symbols decoded between two polls. */
#define FAST_POLL_SYMBOLS 16

/* Host builds bring the counts of bits read and bytes made up to date before every poll and
 * output, so that the simulator charges the work where it happens, not at the loop's end. */
#ifndef __XTENSA__
#define COUNT_WORK()                                                                               \
    do {                                                                                           \
        uint32_t at_bit = (seg_from + (uint32_t)(p - seg)) * 8u - cnt;                            \
        stub_inflate_bits_read += at_bit - from_bit;                                               \
        from_bit = at_bit;                                                                         \
        st->total = total;                                                                         \
    } while (0)
#else
#define COUNT_WORK() ((void)0)
#endif

#define REFILL()                                                                                   \
    do {                                                                                           \
        while (cnt <= 24u) {                                                                       \
            buf |= (uint32_t)*p++ << cnt;                                                          \
            cnt += 8u;                                                                             \
        }                                                                                          \
    } while (0)

/* Decodes symbols while each surely lies within the current input piece and cannot reach the
 * window's end; stops after a block's end. */
static int fast(struct stub_inflate *st, struct input *in, stub_inflate_sink sink, void *ctx) {
    uint32_t at = in->bit >> 3, seg_from, seg_end;
    const uint8_t *seg;
    if (at < in->alen) {
        seg = in->a;
        seg_from = 0;
        seg_end = in->alen;
    } else {
        seg = in->b;
        seg_from = in->alen;
        seg_end = in->nbits >> 3;
    }
    if (seg_end - at < FAST_MARGIN || st->wpos >= STUB_INFLATE_WINDOW - 258u) return STEP_OK;
    const uint8_t *p = seg + (at - seg_from), *limit = seg + (seg_end - seg_from) - FAST_MARGIN;
    uint32_t buf = (uint32_t)*p++ >> (in->bit & 7u), cnt = 8u - (in->bit & 7u);
    uint8_t *w = WINDOW_BYTES(st);
    uint32_t wpos = st->wpos, total = st->total;
    int budget = FAST_POLL_SYMBOLS, r = STEP_OK;
#ifndef __XTENSA__
    uint32_t from_bit = in->bit;
#endif
    while (p < limit && wpos < STUB_INFLATE_WINDOW - 258u) {
#ifndef __XTENSA__
        stub_inflate_steps++;
#endif
        REFILL();
        uint32_t e = st->lfast[buf & ((1u << STUB_INFLATE_FAST_BITS) - 1u)];
        uint32_t d = st->dfast[(buf >> (e & 15u) >> ((e >> 4) & 15u)) & ((1u << STUB_INFLATE_FAST_BITS) - 1u)];
        /* A longer code, or none (an error), or a distance beyond what the buffer surely holds:
         * the step-by-step decoder takes this symbol. */
        if ((e & 15u) == 0 || (((e >> 8) & 3u) == E_LENGTH && (d & 15u) == 0)) break;
        buf >>= e & 15u;
        cnt -= e & 15u;
        uint32_t kind = (e >> 8) & 3u;
        if (kind == E_LITERAL) {
            w[wpos++] = (uint8_t)(e >> 16);
            total++;
        } else if (kind == E_LENGTH) {
            uint32_t extra = (e >> 4) & 15u;
            uint32_t len = (e >> 16) + (buf & ((1u << extra) - 1u));
            buf >>= extra;
            cnt -= extra;
            buf >>= d & 15u;
            cnt -= d & 15u;
            REFILL();
            extra = (d >> 4) & 15u;
            uint32_t dist = (d >> 16) + (buf & ((1u << extra) - 1u));
            buf >>= extra;
            cnt -= extra;
            if (dist > total) {
                r = STEP_ERROR;
                break;
            }
            copy_match(w, wpos, dist, len);
            wpos += len;
            total += len;
        } else if (kind == E_END) {
            st->state = st->last_block ? S_TRAILER : S_BLOCK;
            break;
        } else {
            r = STEP_ERROR;
            break;
        }
        if (wpos - st->flushed >= STUB_INFLATE_FLUSH) {
            COUNT_WORK();
            st->wpos = wpos;
            st->total = total;
            if (flush(st, sink, ctx) != 0) {
                r = STEP_SINK;
                break;
            }
        }
        if (--budget == 0) {
            budget = FAST_POLL_SYMBOLS;
            COUNT_WORK();
            poll_now(st);
        }
    }
    st->wpos = wpos;
    st->total = total;
    in->bit = (seg_from + (uint32_t)(p - seg)) * 8u - cnt;
#ifndef __XTENSA__
    stub_inflate_bits_read += in->bit - from_bit;
#endif
    return r;
}

static int step(struct stub_inflate *st, struct input *in, stub_inflate_sink sink, void *ctx) {
    int32_t v;
    switch (st->state) {
    case S_HEADER: {
        int32_t cmf, flg;
        NEED_BITS(cmf, in, 8);
        NEED_BITS(flg, in, 8);
        if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 ||
            ((uint32_t)cmf << 8 | (uint32_t)flg) % 31u != 0)
            return STEP_ERROR;
        st->state = S_BLOCK;
        return STEP_OK;
    }
    case S_BLOCK: {
        int32_t last, type;
        NEED_BITS(last, in, 1);
        NEED_BITS(type, in, 2);
        if (type == 0) {
            in->bit = (in->bit + 7u) & ~7u;
            int32_t len, nlen;
            NEED_BITS(len, in, 16);
            NEED_BITS(nlen, in, 16);
            if ((uint32_t)len != (~(uint32_t)nlen & 0xFFFFu)) return STEP_ERROR;
            st->stored_left = (uint32_t)len;
            st->state = len != 0 ? S_STORED : (last ? S_TRAILER : S_BLOCK);
        } else if (type == 1) {
            fixed_tables(st);
            st->state = S_CODES;
        } else if (type == 2) {
            int r = dynamic_tables(st, in);
            if (r != STEP_OK) return r;
            st->state = S_CODES;
        } else {
            return STEP_ERROR;
        }
        st->last_block = (uint8_t)last;
        return STEP_OK;
    }
    case S_STORED:
        NEED_BITS(v, in, 8);
        if (--st->stored_left == 0) st->state = st->last_block ? S_TRAILER : S_BLOCK;
        return put(st, (uint8_t)v, sink, ctx);
    case S_CODES: {
        int sym = decode(in, st->lcount, st->lsym);
        if (sym == -1) return STEP_NEED;
        if (sym < 0) return STEP_ERROR;
        if (sym < 256) return put(st, (uint8_t)sym, sink, ctx);
        if (sym == 256) {
            st->state = st->last_block ? S_TRAILER : S_BLOCK;
            return STEP_OK;
        }
        sym -= 257;
        if (sym >= 29) return STEP_ERROR;
        NEED_BITS(v, in, length_extra[sym]);
        uint32_t len = length_base[sym] + (uint32_t)v;
        int dsym = decode(in, st->dcount, st->dsym);
        if (dsym == -1) return STEP_NEED;
        if (dsym < 0 || dsym >= 30) return STEP_ERROR;
        NEED_BITS(v, in, dist_extra[dsym]);
        uint32_t dist = dist_base[dsym] + (uint32_t)v;
        if (dist > st->total) return STEP_ERROR;
        while (len--) {
            uint8_t c = WINDOW_BYTES(st)[(st->wpos - dist) & (STUB_INFLATE_WINDOW - 1u)];
            if (put(st, c, sink, ctx) != STEP_OK) return STEP_SINK;
        }
        return STEP_OK;
    }
    case S_TRAILER: {
        in->bit = (in->bit + 7u) & ~7u;
        uint32_t want = 0;
        for (int i = 0; i < 4; ++i) {
            NEED_BITS(v, in, 8);
            want = want << 8 | (uint32_t)v;
        }
        if (flush(st, sink, ctx) != 0) return STEP_SINK;
        if (want != (st->adler_b << 16 | st->adler_a)) return STEP_ERROR;
        st->state = S_DONE;
        return STEP_OK;
    }
    default:
        return STEP_ERROR;
    }
}

void stub_inflate_init(struct stub_inflate *st) {
    st->carry_len = 0;
    st->carry_bit = 0;
    st->wpos = st->flushed = st->total = 0;
    st->stored_left = 0;
    st->adler_a = 1;
    st->adler_b = 0;
    st->state = S_HEADER;
    st->last_block = 0;
    st->poll = 0;
}

int stub_inflate_finished(const struct stub_inflate *st) {
    return st->state == S_DONE;
}

int stub_inflate_run(struct stub_inflate *st, const uint8_t *data, uint32_t n,
                     stub_inflate_sink sink, void *ctx) {
    if (st->state == S_ERROR) return STUB_INFLATE_ERROR;
    if (st->state == S_DONE) return n == 0 ? STUB_INFLATE_DONE : STUB_INFLATE_ERROR;
    struct input in = {st->carry, st->carry_len, data, st->carry_bit, (st->carry_len + n) * 8u};
    for (uint32_t steps = 0;; ++steps) {
        if (steps % STUB_INFLATE_POLL_STEPS == 0) poll_now(st);
        uint32_t mark = in.bit;
#ifndef __XTENSA__
        stub_inflate_steps++;
#endif
        int r = STEP_OK;
        if (st->state == S_CODES) {
            r = fast(st, &in, sink, ctx);
            mark = in.bit;
            if (r == STEP_OK && st->state != S_CODES) continue; /* the block's end */
        }
        if (r == STEP_OK) r = step(st, &in, sink, ctx);
        if (r == STEP_OK && st->state == S_DONE) {
            /* Nothing may follow the trailer. */
            return in.bit == in.nbits ? STUB_INFLATE_DONE : (st->state = S_ERROR, STUB_INFLATE_ERROR);
        }
        if (r == STEP_OK) continue;
        if (r != STEP_NEED) {
            st->state = S_ERROR;
            return r == STEP_SINK ? STUB_INFLATE_SINK : STUB_INFLATE_ERROR;
        }
        uint32_t from = mark >> 3, total = st->carry_len + n;
        if (total - from > STUB_INFLATE_CARRY) {
            st->state = S_ERROR;
            return STUB_INFLATE_ERROR;
        }
        /* Forward copy: the source never lies before the destination. */
        for (uint32_t i = 0; i < total - from; ++i)
            st->carry[i] = byte_at(&in, from + i);
        st->carry_len = total - from;
        st->carry_bit = mark & 7u;
        if (flush(st, sink, ctx) != 0) {
            st->state = S_ERROR;
            return STUB_INFLATE_SINK;
        }
        return STUB_INFLATE_MORE;
    }
}
