#pragma once
// Device register access and I/O mappings.
//
// Registers are reached through fixed uncached windows where the board has
// one (the SoC block at physical 0x10000000 appears at 0x90000000); ioremap
// asks the board for such an alias first and falls back to page tables.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/barrier.h>

// The page-table cache attributes of a mapping.
#include <asm/pgtable-bits.h>

__BEGIN_DECLS

// I/O port numbers are offsets from this base (0xffffffff on this board: no ports).
extern const unsigned long mips_io_port_base;

unsigned int ioread8(const void __iomem *addr);
unsigned int ioread16(const void __iomem *addr);
unsigned int ioread32(const void __iomem *addr);
unsigned int ioread16be(const void __iomem *addr);
unsigned int ioread32be(const void __iomem *addr);
void iowrite8(u8 value, void __iomem *addr);
void iowrite16(u16 value, void __iomem *addr);
void iowrite32(u32 value, void __iomem *addr);
void iowrite16be(u16 value, void __iomem *addr);
void iowrite32be(u32 value, void __iomem *addr);
void ioread8_rep(const void __iomem *addr, void *buf, unsigned long count);
void ioread16_rep(const void __iomem *addr, void *buf, unsigned long count);
void ioread32_rep(const void __iomem *addr, void *buf, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *buf, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *buf, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *buf, unsigned long count);
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);

// The board's fixed aliases (null when it has none for the range) and the
// page-table mappings of the kernel's mapping window.  Both are weak until
// the board and memory code land; without them nothing can be mapped.
void __iomem *plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags) __weak;
int plat_iounmap(const volatile void __iomem *addr) __weak;
void __iomem *__ioremap(phys_addr_t offset, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void __iomem *addr);

__END_DECLS

static inline void __iomem *ioremap_prot(phys_addr_t offset, unsigned long size, unsigned long flags)
{
    void __iomem *addr = plat_ioremap ? plat_ioremap(offset, size, flags) : nullptr;
    if (!addr)
        addr = __ioremap(offset, size, flags);
    return addr;
}

static inline void __iomem *ioremap_nocache(phys_addr_t offset, unsigned long size)
{
    return ioremap_prot(offset, size, _CACHE_UNCACHED);
}
#define ioremap(offset, size) ioremap_nocache(offset, size)

static inline void iounmap(const volatile void __iomem *addr)
{
    if (plat_iounmap && plat_iounmap(addr))
        return;
    __iounmap(addr);
}

// Single accesses of the register's width.  The __raw_ forms do no ordering;
// the plain forms order against other memory accesses.
static __always_inline u8 __raw_readb(const volatile void __iomem *addr) { return *(const volatile u8 *)addr; }
static __always_inline u16 __raw_readw(const volatile void __iomem *addr) { return *(const volatile u16 *)addr; }
static __always_inline u32 __raw_readl(const volatile void __iomem *addr) { return *(const volatile u32 *)addr; }
static __always_inline void __raw_writeb(u8 v, volatile void __iomem *addr) { *(volatile u8 *)addr = v; }
static __always_inline void __raw_writew(u16 v, volatile void __iomem *addr) { *(volatile u16 *)addr = v; }
static __always_inline void __raw_writel(u32 v, volatile void __iomem *addr) { *(volatile u32 *)addr = v; }

static __always_inline u8 readb(const volatile void __iomem *addr) { u8 v = __raw_readb(addr); rmb(); return v; }
static __always_inline u16 readw(const volatile void __iomem *addr) { u16 v = __raw_readw(addr); rmb(); return v; }
static __always_inline u32 readl(const volatile void __iomem *addr) { u32 v = __raw_readl(addr); rmb(); return v; }
static __always_inline void writeb(u8 v, volatile void __iomem *addr) { wmb(); __raw_writeb(v, addr); }
static __always_inline void writew(u16 v, volatile void __iomem *addr) { wmb(); __raw_writew(v, addr); }
static __always_inline void writel(u32 v, volatile void __iomem *addr) { wmb(); __raw_writel(v, addr); }

// Port I/O goes through the same window: a port number is an offset from the base.
static __always_inline u8 inb(unsigned long port) { return readb((void __iomem *)(mips_io_port_base + port)); }
static __always_inline void outb(u8 v, unsigned long port) { writeb(v, (void __iomem *)(mips_io_port_base + port)); }
