/* The ESP32's hardware layer: UART0 through its registers, flash through ROM routines (called
 * via rom_call.S) and the SPI1 controller, so that an erase or a program runs while the UART is
 * read and the next data inflates.
 *
 * STUB_HAL_HOST builds it for the host, for tests: register accesses, the cycle counter and ROM
 * calls then go to a model of the chip that records them (esp32_host_* below). */
#include "rom_call.h"
#include "stub_core.h"

#ifdef STUB_HAL_HOST
uint32_t esp32_host_read(uint32_t addr);
void esp32_host_write(uint32_t addr, uint32_t value);
uint32_t esp32_host_ccount(void);
/* The address a ROM routine is given for a buffer of ours. */
uint32_t esp32_host_address(const void *p);
#define REG_RD(a) esp32_host_read(a)
#define REG_WR(a, v) esp32_host_write((a), (v))
#define CCOUNT() esp32_host_ccount()
#define ROM_ADDRESS(p) esp32_host_address(p)
#else
#define REG_RD(a) (*(volatile uint32_t *)(a))
#define REG_WR(a, v) (*(volatile uint32_t *)(a) = (v))
static uint32_t ccount(void) {
    uint32_t c;
    __asm__ volatile("rsr %0, ccount" : "=a"(c));
    return c;
}
#define CCOUNT() ccount()
#define ROM_ADDRESS(p) ((uint32_t)(p))
#endif

/* ROM entry points. */
#define ROM_TX_FLUSH 0x40009258u
#define ROM_FLASH_ATTACH 0x40062a6cu
#define ROM_FLASH_READ 0x40062ed8u
#define ROM_FLASH_UNLOCK 0x400628b0u
#define ROM_FLASH_CONFIG 0x40063238u
#define ROM_DELAY_US 0x40008534u
#define ROM_SPI_CONFIG 0x40008658u

/* Received bytes are read at the peripheral-bus address, as the ROM reads them; bytes to send
 * go through the AHB alias (the errata: FIFO writes through the peripheral bus can be lost). */
#define UART0_FIFO_READ 0x3FF40000u
#define UART0_FIFO_WRITE 0x60000000u
#define UART0_CLKDIV 0x3FF40014u
#define UART0_STATUS 0x3FF4001Cu
#define UART_FIFO_SIZE 128u

#define SPI1_CMD 0x3FF42000u
#define SPI1_ADDR 0x3FF42004u
#define SPI1_RD_STATUS 0x3FF42010u
#define SPI1_W0 0x3FF42080u
#define SPI_CMD_WREN (1u << 30)
#define SPI_CMD_RDSR (1u << 27)
#define SPI_CMD_PP (1u << 25)
#define SPI_CMD_SE (1u << 24)
#define SPI_CMD_BE (1u << 23)
#define SPI_CMD_CE (1u << 22)

#define FLASH_SIZE_DEFAULT (4u << 20)
#define ROM_FLASH_SIZE (16u << 20) /* the ROM must not refuse addresses the host may use */

uint32_t rom_call(uint32_t fn, uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t args[6] = {a, b, c, 0, 0, 0};
    return rom_callv(fn, args);
}

/* The ROM's read routine wants word-aligned buffers and lengths. */
static uint32_t stage[STUB_PAGE / 4u + 2u];

/* A controller, flash or UART in a state we cannot see must not hang the stub: past this many
 * looks (far longer than any command or byte takes) the wait gives up. */
#define SPIN_LIMIT (1u << 22)

/* A transmitter that never drains has no one to be told: the byte goes out as if there were room. */
static void tx(void *ctx, const uint8_t *p, uint32_t n) {
    (void)ctx;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t k = SPIN_LIMIT; ((REG_RD(UART0_STATUS) >> 16) & 0xFFu) >= UART_FIFO_SIZE - 2u && --k != 0;) {
        }
        REG_WR(UART0_FIFO_WRITE, p[i]);
    }
}

static int rx(void *ctx) {
    (void)ctx;
    if ((REG_RD(UART0_STATUS) & 0xFFu) == 0) return -1;
    return (int)(REG_RD(UART0_FIFO_READ) & 0xFFu);
}

/* An SPI command that never ends gets the host an error answer. */
static int spi_command(uint32_t bit) {
    REG_WR(SPI1_CMD, bit);
    for (uint32_t n = SPIN_LIMIT; REG_RD(SPI1_CMD) != 0;)
        if (--n == 0) return -1;
    return 0;
}

/* The flash's status register, or -1. */
static int flash_status(void) {
    REG_WR(SPI1_RD_STATUS, 0);
    if (spi_command(SPI_CMD_RDSR) != 0) return -1;
    return (int)(REG_RD(SPI1_RD_STATUS) & 0xFFu);
}

static int erase(void *ctx, uint32_t addr, uint32_t size) {
    (void)ctx;
    /* The flash is idle: the core waits out each erase and program before the next. */
    if (spi_command(SPI_CMD_WREN) != 0) return -1;
    /* Started here and waited for through busy(), so that the UART is read meanwhile; the ROM's
     * routines would wait inside (seconds for the whole chip). */
    if (size == 0) return spi_command(SPI_CMD_CE);
    REG_WR(SPI1_ADDR, addr & 0xFFFFFFu);
    return spi_command(size == STUB_BLOCK ? SPI_CMD_BE : SPI_CMD_SE);
}

static int busy(void *ctx) {
    (void)ctx;
    int status = flash_status();
    return status < 0 ? -1 : status & 1;
}

/* Started here and waited for through busy(): the ROM's write routine would wait inside, and the
 * core inflates the next bytes meanwhile. The controller sends the buffer's bytes from its first
 * word's low byte on; the length rides in the address register's top byte. */
static int write(void *ctx, uint32_t addr, const uint8_t *data, uint32_t n) {
    (void)ctx;
    for (uint32_t i = 0; i < n; i += 4) {
        uint32_t word = 0;
        for (uint32_t k = 0; k < 4; ++k)
            word |= (uint32_t)(i + k < n ? data[i + k] : 0xFFu) << (8 * k);
        REG_WR(SPI1_W0 + i, word);
    }
    if (spi_command(SPI_CMD_WREN) != 0) return -1;
    REG_WR(SPI1_ADDR, (addr & 0xFFFFFFu) | n << 24);
    return spi_command(SPI_CMD_PP);
}

static int read(void *ctx, uint32_t addr, uint8_t *data, uint32_t n) {
    (void)ctx;
    while (n != 0) {
        uint32_t lead = addr & 3u, k = n < STUB_PAGE ? n : STUB_PAGE;
        uint32_t total = (lead + k + 3u) & ~3u;
        if (rom_call(ROM_FLASH_READ, addr - lead, ROM_ADDRESS(stage), total) != 0) return -1;
        const uint8_t *b = (const uint8_t *)stage;
        for (uint32_t i = 0; i < k; ++i)
            data[i] = b[lead + i];
        addr += k;
        data += k;
        n -= k;
    }
    return 0;
}

static uint32_t read_reg(void *ctx, uint32_t addr) {
    (void)ctx;
    return REG_RD(addr);
}

static void write_reg(void *ctx, uint32_t addr, uint32_t value) {
    (void)ctx;
    REG_WR(addr, value);
}

static void delay_us(void *ctx, uint32_t us) {
    (void)ctx;
    rom_call(ROM_DELAY_US, us, 0, 0);
}

/* The UART clock is not known here (the ROM may run from the crystal or the PLL), so the new
 * divider comes from the current one and the rate it gives now. */
static void set_baud(void *ctx, uint32_t new_baud, uint32_t old_baud) {
    (void)ctx;
    rom_call(ROM_TX_FLUSH, 0, 0, 0);
    rom_call(ROM_DELAY_US, 2000, 0, 0); /* the last byte leaves the shift register */
    uint32_t clkdiv = REG_RD(UART0_CLKDIV);
    uint32_t div16 = (clkdiv & 0xFFFFFu) << 4 | ((clkdiv >> 20) & 0xFu);
    uint32_t next = (div16 * old_baud + new_baud / 2u) / new_baud;
    REG_WR(UART0_CLKDIV, (next >> 4) | (next & 0xFu) << 20);
}

/* Microseconds from the cycle counter, taking the CPU clock as 40 MHz (the crystal's, in the ROM
 * loader; on a 26 MHz crystal the deadlines stretch by half). Called far more often than the
 * counter wraps (107 s). */
#define CPU_MHZ 40u
static uint32_t clock_us(void *ctx) {
    static uint32_t last, cycles, us;
    (void)ctx;
    uint32_t c = CCOUNT();
    cycles += c - last;
    last = c;
    us += cycles / CPU_MHZ;
    cycles %= CPU_MHZ;
    return us;
}

static const struct stub_hal hal = {0,     tx,       rx,        erase,    busy,     write,
                                    read,  read_reg, write_reg, delay_us, set_baud, clock_us};

#ifdef STUB_HAL_HOST
const struct stub_hal *esp32_hal(void);
const struct stub_hal *esp32_hal(void) {
    return &hal;
}
#endif

/* Lets the simulator recognise this image; first in the data segment. */
const char stub_ident[] __attribute__((section(".data.ident"), used)) = "brivan-stub esp32";

static struct stub g_stub;

void stub_main(void);

void stub_main(void) {
    /* The greeting needs no ROM routine: it comes first, so the host knows the stub runs even
     * where a ROM call below goes wrong (the next request then finds no answer). */
    stub_init(&g_stub, &hal, FLASH_SIZE_DEFAULT);
    stub_greet(&g_stub);
    rom_call(ROM_FLASH_ATTACH, rom_call(ROM_SPI_CONFIG, 0, 0, 0), 0, 0);
    static const uint32_t geometry[6] = {0, ROM_FLASH_SIZE, STUB_BLOCK, STUB_SECTOR, STUB_PAGE, 0xFFFF};
    rom_callv(ROM_FLASH_CONFIG, geometry);
    rom_call(ROM_FLASH_UNLOCK, 0, 0, 0);
    stub_run(&g_stub);
}
