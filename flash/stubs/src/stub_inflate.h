/* A small streaming zlib (RFC 1950/1951) inflater. Input comes in blocks of any size; a symbol
 * cut by a block boundary is decoded again once the next block has arrived. Output goes through
 * a 32 KiB window to a callback, in order, in pieces of less than STUB_INFLATE_FLUSH + 258 bytes. A poll
 * callback, when set (`poll`, `poll_ctx` after stub_inflate_init), is called at short intervals
 * of decoding work, so that a caller can serve its UART while a block inflates; the output
 * callback is expected to do the same. */
#ifndef BRIVAN_STUB_INFLATE_H
#define BRIVAN_STUB_INFLATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef STUB_TEST_UNPOLLED /* see stub_core.h */
#define stub_inflate_init unpolled_stub_inflate_init
#define stub_inflate_finished unpolled_stub_inflate_finished
#define stub_inflate_run unpolled_stub_inflate_run
#define stub_inflate_bits_read unpolled_stub_inflate_bits_read
#define stub_inflate_steps unpolled_stub_inflate_steps
#endif

#define STUB_INFLATE_WINDOW 32768u
#define STUB_INFLATE_CARRY 1024u
/* Output is handed on once this much has gathered (the window's checksum runs per piece): one
 * program's worth, so that the flash programs each piece while the next one inflates. */
#ifdef STUB_TEST_UNPOLLED
#define STUB_INFLATE_FLUSH STUB_INFLATE_WINDOW
#else
#define STUB_INFLATE_FLUSH 32u
#endif
/* The poll callback runs at least once per this many decoding steps. */
#define STUB_INFLATE_POLL_STEPS 4u
#define STUB_INFLATE_FAST_BITS 9u

enum {
    STUB_INFLATE_MORE = 0, /* all input taken, the stream goes on */
    STUB_INFLATE_DONE = 1, /* end of stream, trailer checked */
    STUB_INFLATE_ERROR = -1,
    STUB_INFLATE_SINK = -2 /* the output callback refused */
};

/* Takes n output bytes; nonzero stops inflating. */
typedef int (*stub_inflate_sink)(void *ctx, const uint8_t *data, uint32_t n);
typedef void (*stub_inflate_poll)(void *ctx);

struct stub_inflate {
    /* Words, so that matches can be copied a word at a time. */
    uint32_t window[STUB_INFLATE_WINDOW / 4u];
    uint8_t carry[STUB_INFLATE_CARRY]; /* unconsumed input of the last call */
    uint32_t carry_len;
    uint32_t carry_bit; /* bit offset into carry[0] where decoding resumes */
    uint32_t wpos;      /* next write position in the window */
    uint32_t flushed;   /* window position up to which output went to the sink */
    uint32_t total;     /* bytes produced */
    uint32_t stored_left;
    uint32_t adler_a, adler_b;
    uint8_t state;
    uint8_t last_block;
    uint16_t lcount[16], lsym[288];
    uint16_t dcount[16], dsym[30];
    /* Codes of up to STUB_INFLATE_FAST_BITS bits, indexed by the next input bits: what each
     * decodes to (see stub_inflate.c); longer codes go through lcount/lsym, dcount/dsym. */
    uint32_t lfast[1u << STUB_INFLATE_FAST_BITS];
    uint32_t dfast[1u << STUB_INFLATE_FAST_BITS];
    stub_inflate_poll poll;
    void *poll_ctx;
};

#ifndef __XTENSA__
/* Input bits the decoder has read and decoding steps it has begun so far, over all streams,
 * decoding again what a block boundary cut included: the host builds count them, for the
 * simulator's clock of the decoder's work. */
extern uint64_t stub_inflate_bits_read, stub_inflate_steps;
#endif

/* Starts a new stream, with no poll callback. */
void stub_inflate_init(struct stub_inflate *st);
/* Whether the stream's end and its trailer have been seen. */
int stub_inflate_finished(const struct stub_inflate *st);
/* Inflates `n` more input bytes, passing the output to `sink`. */
int stub_inflate_run(struct stub_inflate *st, const uint8_t *in, uint32_t n, stub_inflate_sink sink,
                     void *ctx);

#ifdef __cplusplus
}
#endif

#endif
