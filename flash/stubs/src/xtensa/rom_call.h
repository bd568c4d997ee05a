/* Calls into the chip's ROM from the stub's call0 code (see rom_call.S). */
#ifndef BRIVAN_STUB_ROM_CALL_H
#define BRIVAN_STUB_ROM_CALL_H

#include <stdint.h>

uint32_t rom_callv(uint32_t fn, const uint32_t args[6]);

/* The common case: up to three arguments. */
uint32_t rom_call(uint32_t fn, uint32_t a, uint32_t b, uint32_t c);

#endif
