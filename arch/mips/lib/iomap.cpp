// The generic memory-mapped I/O accessors.  Each is exactly one access of its
// width to the given address (the repeat forms: count accesses to the same
// address), so drivers can rely on them for FIFO registers.
#include <asm/io.h>

const unsigned long mips_io_port_base = 0xffffffff;

unsigned int ioread8(const void __iomem *addr)
{
    return __raw_readb(addr);
}

unsigned int ioread16(const void __iomem *addr)
{
    return __raw_readw(addr);
}

unsigned int ioread32(const void __iomem *addr)
{
    return __raw_readl(addr);
}

unsigned int ioread16be(const void __iomem *addr)
{
    return __builtin_bswap16(__raw_readw(addr));
}

unsigned int ioread32be(const void __iomem *addr)
{
    return __builtin_bswap32(__raw_readl(addr));
}

void iowrite8(u8 value, void __iomem *addr)
{
    __raw_writeb(value, addr);
}

void iowrite16(u16 value, void __iomem *addr)
{
    __raw_writew(value, addr);
}

void iowrite32(u32 value, void __iomem *addr)
{
    __raw_writel(value, addr);
}

void iowrite16be(u16 value, void __iomem *addr)
{
    __raw_writew(__builtin_bswap16(value), addr);
}

void iowrite32be(u32 value, void __iomem *addr)
{
    __raw_writel(__builtin_bswap32(value), addr);
}

// A count of 0 or one that reads as negative does nothing.
void ioread8_rep(const void __iomem *addr, void *buf, unsigned long count)
{
    u8 *b = (u8 *)buf;
    for (long n = (long)count; n > 0; n--)
        *b++ = __raw_readb(addr);
}

void ioread16_rep(const void __iomem *addr, void *buf, unsigned long count)
{
    u16 *b = (u16 *)buf;
    for (long n = (long)count; n > 0; n--)
        *b++ = __raw_readw(addr);
}

void ioread32_rep(const void __iomem *addr, void *buf, unsigned long count)
{
    u32 *b = (u32 *)buf;
    for (long n = (long)count; n > 0; n--)
        *b++ = __raw_readl(addr);
}

void iowrite8_rep(void __iomem *addr, const void *buf, unsigned long count)
{
    const u8 *b = (const u8 *)buf;
    for (long n = (long)count; n > 0; n--)
        __raw_writeb(*b++, addr);
}

void iowrite16_rep(void __iomem *addr, const void *buf, unsigned long count)
{
    const u16 *b = (const u16 *)buf;
    for (long n = (long)count; n > 0; n--)
        __raw_writew(*b++, addr);
}

void iowrite32_rep(void __iomem *addr, const void *buf, unsigned long count)
{
    const u32 *b = (const u32 *)buf;
    for (long n = (long)count; n > 0; n--)
        __raw_writel(*b++, addr);
}

void __iomem *ioport_map(unsigned long port, unsigned int nr)
{
    if (port >= 0x10000)
        return nullptr;
    return (void __iomem *)(mips_io_port_base + port);
}

void ioport_unmap(void __iomem *addr)
{
}
