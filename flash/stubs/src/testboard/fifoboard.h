/* A board for the stub's core under QEMU with instruction counting: the UART's receive side is a
 * FIFO of a chip's size filled at the line's rate whether or not the stub reads it, and bytes
 * that arrive at a full FIFO are lost, as on the chip (a FIFO of n bytes holds n: the n+1st
 * byte to arrive while none is read is the first lost). Time is the emulated CPU's cycle count
 * (one instruction per cycle) at a given clock; the host sends its next request a given pause
 * after the answer to the previous one has left the chip. Erases and programs (a fixed part and a
 * part per byte) take the flash's time, which the stub waits out where it polls; a program call
 * itself blocks the stub while the controller sends the command. */
#ifndef BRIVAN_STUB_FIFOBOARD_H
#define BRIVAN_STUB_FIFOBOARD_H

#include <stdint.h>

#include "stub_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The run's parameters, at the start of the input (little-endian words), then the requests as
 * SLIP frames. Times are in ticks: 1/16 of the emulated cycle counter's unit. */
struct fifoboard_setup {
    uint32_t magic;          /* FIFOBOARD_MAGIC */
    uint32_t fifo_size;      /* 0: unbounded (the control) */
    uint32_t byte_ticks;     /* one byte at the line's rate */
    uint32_t pause_ticks;    /* host: after the answer to a data block, before the next request */
    uint32_t turn_ticks;     /* host: after any other answer */
    uint32_t sector_ticks;   /* erasing 4 KiB */
    uint32_t block_ticks;    /* erasing 64 KiB */
    uint32_t program_call_ticks; /* each program call, whatever its size */
    uint32_t program_ticks;  /* and each byte it programs */
    uint32_t flash_size;
    uint32_t ticks_per_us;
    uint32_t command_ticks;  /* a program call blocks the stub this long */
};

#define FIFOBOARD_MAGIC 0x4F464946u /* "FIFO" */
/* The receive ring behind the FIFO model: wider than the largest frame, for the unbounded FIFO. */
#define FIFOBOARD_RING 0x10000u

struct fifoboard_stats {
    uint32_t received; /* bytes taken into the FIFO */
    uint32_t lost;     /* bytes that met a full FIFO */
    uint32_t max_fill;
    uint32_t answers;
    uint32_t requests;
    uint32_t max_gap; /* ticks: the longest the stub ran or blocked between two UART reads */
    uint32_t cycles_lo, cycles_hi; /* emulated cycles, idle time not counted */
};

/* Runs the stub on `input` (setup, then requests); the stub's output goes to `out`, followed by
 * one line of statistics. Returns the number of output bytes. */
uint32_t fifoboard_run(struct stub *s, const uint8_t *input, uint32_t input_len, uint8_t *ring,
                       uint8_t *flash, uint8_t *out, uint32_t out_cap,
                       uint64_t (*cycles)(void));

#ifdef __cplusplus
}
#endif

#endif
