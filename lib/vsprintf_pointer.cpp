// The %p conversion: a pointer, or with a letter suffix the object behind it.
// The engine skips every letter and digit after the 'p', so suffixes never
// reach the output.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/clk.h>
#include <karvo/cred.h>
#include <karvo/ctype.h>
#include <karvo/dcache.h>
#include <karvo/find.h>
#include <karvo/fs.h>
#include <karvo/genhd.h>
#include <karvo/hexdump.h>
#include <karvo/in.h>
#include <karvo/in6.h>
#include <karvo/ioport.h>
#include <karvo/kallsyms.h>
#include <karvo/kernel.h>
#include <karvo/mmdebug.h>
#include <karvo/preempt.h>
#include <karvo/rcupdate.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/string_helpers.h>
#include <karvo/uuid.h>
#include <asm/current.h>

#include "vsprintf.h"

// Builds a format_spec at compile time. The value-initialisation zeroes every member not set here,
// and type NONE leaves number() and string() to act only on the width, flags, base and precision
// given.
static constexpr struct format_spec make_spec(int width, unsigned int flags, unsigned int base,
                                              int precision)
{
    struct format_spec s = {};
    s.type = FORMAT_TYPE_NONE;
    s.field_width = width;
    s.flags = flags;
    s.base = base;
    s.precision = precision;
    return s;
}

extern "C" {
// I/O ports: "0x" and 4 digits; memory: "0x" and 8; bus numbers: 2 digits.
constexpr struct format_spec io_spec = make_spec(6, spec_special | spec_small | spec_zeropad, 16, -1);
// Besides memory ranges, resource_string also uses this spec for resources of no known kind.
constexpr struct format_spec mem_spec = make_spec(10, spec_special | spec_small | spec_zeropad, 16, -1);
constexpr struct format_spec bus_spec = make_spec(2, spec_small | spec_zeropad, 16, -1);
// A width of 0 asks for no padding, so IRQ and DMA numbers take only as many decimal digits as
// they need.
constexpr struct format_spec dec_spec = make_spec(0, 0, 10, -1);
// Raw resource flags get a lower-case "0x" prefix but no fixed width.
constexpr struct format_spec flag_spec = make_spec(0, spec_special | spec_small, 16, -1);
// A precision of 10 caps each label copied with this spec at ten characters. The longest label
// passed with it, " disabled", has nine.
constexpr struct format_spec str_spec = make_spec(-1, spec_left, 10, 10);
// strspec and numspec serve format_flags: names are copied without a cap, and leftover bits are
// printed as "0x" hex.
constexpr struct format_spec strspec = make_spec(-1, 0, 10, -1);
constexpr struct format_spec numspec = make_spec(-1, spec_special | spec_small, 16, -1);

// Big-endian UUIDs print their bytes in stored order.
constexpr u8 uuid_be_index[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
// Little-endian UUIDs reverse the first three fields byte by byte: 3..0, then 5 and 4, then 7 and
// 6. The last eight bytes keep their order.
constexpr u8 uuid_le_index[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };

// Read by restricted_pointer: 0 shows the pointer, 1 shows it only to a privileged reader, and any
// other value hides it.
int kptr_restrict;
}

// Plain decimal without padding, for the bounds of bitmap list ranges.
static constexpr struct format_spec default_dec_spec = make_spec(-1, 0, 10, -1);

// The pointer value itself, lower-case hex; without a width it lines up with
// other pointers: 8 digits, zero-padded.
static char *pointer_string(char *buf, char *end, const void *ptr, struct format_spec spec)
{
    // Base and case are forced whatever the caller asked. The default width is 2 * sizeof(ptr)
    // digits, which is 16 where pointers are 8 bytes.
    spec.base = 16;
    spec.flags |= spec_small;
    if (spec.field_width == -1) {
        spec.field_width = 2 * sizeof(ptr);
        spec.flags |= spec_zeropad;
    }
    return number(buf, end, (unsigned long)ptr, spec);
}

// fmt points at the suffix letter. 'B' gives the backtrace form, 'f' and 's' give the symbol name
// without an offset, and any other letter gives the name with its offset. The text is built in sym
// and then copied through string(), so the caller's width and precision apply to the whole symbol.
char *symbol_string(char *buf, char *end, void *ptr, struct format_spec spec, const char *fmt)
{
    unsigned long value = (unsigned long)ptr;
    char sym[KSYM_SYMBOL_LEN];

    // A return address may carry the instruction-set mode in bit 0.
    if (fmt[1] == 'R')
        value &= ~1UL;

    // The mode bit is cleared before lookup, so a tagged return address resolves to the same
    // symbol as an untagged one.
    if (*fmt == 'B')
        sprint_backtrace(sym, value);
    else if (*fmt != 'f' && *fmt != 's')
        sprint_symbol(sym, value);
    else
        sprint_symbol_no_offset(sym, value);

    return string(buf, end, sym, spec);
}

// With 'R' the flag bits are decoded into words; with any other letter ('r') the flags are printed
// raw in hex. The whole text is assembled in sym first, so the caller's spec pads or truncates it
// as one string.
char *resource_string(char *buf, char *end, struct resource *res, struct format_spec spec,
                      const char *fmt)
{
    // "[mem 0x...-0x... 64bit pref window disabled]" and the raw form with
    // " flags 0x..." both fit: two 12-character numbers and the words.
    constexpr size_t rsrc_buf_size = 2 * sizeof(resource_size_t) + 4;
    constexpr size_t flag_buf_size = 2 * sizeof(res->flags);
    constexpr size_t decoded_buf_size = sizeof("[mem - 64bit pref window disabled]");
    constexpr size_t raw_buf_size = sizeof("[mem - flags 0x]");
    char sym[max(2 * rsrc_buf_size + decoded_buf_size,
                 2 * rsrc_buf_size + flag_buf_size + raw_buf_size)];
    // The decoded form is the larger one. Where resource_size_t is 4 bytes, rsrc_buf_size is 12,
    // and 2 * 12 plus the 35 bytes of the decoded template gives 59.
    static_assert(sizeof(sym) == 59);

    // string() and number() are bounded by pend, but '[', '-', ']' and the terminator are stored
    // directly, so they depend on the size computed above.
    char *p = sym, *pend = sym + sizeof(sym);
    bool decode = fmt[0] == 'R';
    const struct format_spec *specp;

    *p++ = '[';
    // The first matching type bit wins, in the order IO, MEM, IRQ, DMA, BUS. It picks both the
    // label and the number spec used for the range.
    if (res->flags & IORESOURCE_IO) {
        p = string(p, pend, "io  ", str_spec);
        specp = &io_spec;
    } else if (res->flags & IORESOURCE_MEM) {
        p = string(p, pend, "mem ", str_spec);
        specp = &mem_spec;
    } else if (res->flags & IORESOURCE_IRQ) {
        p = string(p, pend, "irq ", str_spec);
        specp = &dec_spec;
    } else if (res->flags & IORESOURCE_DMA) {
        p = string(p, pend, "dma ", str_spec);
        specp = &dec_spec;
    } else if (res->flags & IORESOURCE_BUS) {
        p = string(p, pend, "bus ", str_spec);
        specp = &bus_spec;
    } else {
        p = string(p, pend, "??? ", str_spec);
        specp = &mem_spec;
        // For a resource of unknown kind the raw form is forced, so its flags are shown instead of
        // words that may not apply.
        decode = false;
    }

    // An unset resource has no real start, so the decoded form shows its size instead of a range.
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        p = string(p, pend, "size ", str_spec);
        p = number(p, pend, resource_size(res), *specp);
    } else {
        p = number(p, pend, res->start, *specp);
        // A one-address resource prints a single number. For example, an IRQ with start = end = 5
        // decoded becomes "[irq 5]".
        if (res->start != res->end) {
            *p++ = '-';
            p = number(p, pend, res->end, *specp);
        }
    }
    // Decoded words follow a fixed order, one per set bit: 64bit, pref, window, disabled.
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64)
            p = string(p, pend, " 64bit", str_spec);
        if (res->flags & IORESOURCE_PREFETCH)
            p = string(p, pend, " pref", str_spec);
        if (res->flags & IORESOURCE_WINDOW)
            p = string(p, pend, " window", str_spec);
        if (res->flags & IORESOURCE_DISABLED)
            p = string(p, pend, " disabled", str_spec);
    } else {
        p = string(p, pend, " flags ", str_spec);
        p = number(p, pend, res->flags, flag_spec);
    }
    *p++ = ']';
    *p = '\0';

    return string(buf, end, sym, spec);
}

// The 'h' suffix dumps raw bytes, with an optional second letter picking the separator. Width 0
// prints nothing, no width prints one byte, and width n prints n bytes up to 64. For example,
// bytes 0x0a 0x1b 0x2c with width 3 and 'D' give "0a-1b-2c".
char *hex_string(char *buf, char *end, u8 *addr, struct format_spec spec, const char *fmt)
{
    int len = 1;
    char separator;

    if (spec.field_width == 0)
        return buf;

    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }

    // The width is the byte count here, not padding.
    if (spec.field_width > 0)
        len = min(spec.field_width, 64);

    // Each byte becomes two hex digits. The separator goes only between bytes, never after the
    // last one.
    for (int i = 0; i < len; ++i) {
        buf = vsp_put(buf, end, hex_asc_hi(addr[i]));
        buf = vsp_put(buf, end, hex_asc_lo(addr[i]));
        if (separator && i != len - 1)
            buf = vsp_put(buf, end, separator);
    }
    return buf;
}

// The width gives the number of bits. Output is 32-bit chunks, most significant first, joined by
// commas. With 40 bits, chunksz starts at 8, so the loop reads 8 bits at bit 32 as two digits,
// then bits 0..31 as eight digits, e.g. "ff,00000001". Width 0 makes the loop start at -32, so
// nothing is printed.
char *bitmap_string(char *buf, char *end, unsigned long *bitmap, struct format_spec spec,
                    const char *fmt)
{
    constexpr int chunksz_max = 32;
    int nr_bits = max(spec.field_width, 0);
    bool first = true;
    // The most significant chunk holds what is left over of 32.
    int chunksz = nr_bits & (chunksz_max - 1);

    struct format_spec hex = make_spec(0, spec_small | spec_zeropad, 16, -1);
    if (chunksz == 0)
        chunksz = chunksz_max;

    for (int i = ALIGN(nr_bits, chunksz_max) - chunksz_max; i >= 0; i -= chunksz_max) {
        u32 chunkmask = (u32)((1ULL << chunksz) - 1);
        // The bit index is split into a long in the array and a shift within it, so a chunk is
        // read from whichever long holds it.
        u32 val = (bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;

        if (!first)
            buf = vsp_put(buf, end, ',');
        first = false;

        // The digit count follows the chunk size: 8 bits take 2 digits and 32 take 8. Every chunk
        // after the first is a full 32 bits.
        hex.field_width = DIV_ROUND_UP(chunksz, 4);
        buf = number(buf, end, val, hex);
        chunksz = chunksz_max;
    }
    return buf;
}

// Prints the set bits among the first width bits as runs. For example, bits 0-3, 8 and 10-11 give
// "0-3,8,10-11", and an empty map prints nothing.
char *bitmap_list_string(char *buf, char *end, unsigned long *bitmap, struct format_spec spec,
                         const char *fmt)
{
    unsigned long nr_bits = (unsigned long)max(spec.field_width, 0);
    bool first = true;

    for (unsigned long rbot = find_next_bit(bitmap, nr_bits, 0); rbot < nr_bits;) {
        // rtop is the last set bit of the run. If no zero follows, find_next_zero_bit returns
        // nr_bits and the run ends at nr_bits - 1.
        unsigned long rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1) - 1;

        if (!first)
            buf = vsp_put(buf, end, ',');
        first = false;

        buf = number(buf, end, rbot, default_dec_spec);
        if (rbot < rtop) {
            buf = vsp_put(buf, end, '-');
            buf = number(buf, end, rtop, default_dec_spec);
        }
        // Searching resumes past the run's end. The loop ends once no set bit is left below
        // nr_bits.
        rbot = find_next_bit(bitmap, nr_bits, rtop + 1);
    }
    return buf;
}

// The width is the number of bytes to escape, one if no width is given.
char *escaped_string(char *buf, char *end, u8 *addr, struct format_spec spec, const char *fmt)
{
    unsigned int flags = 0;
    int len;

    if (spec.field_width == 0)
        return buf;

    // NULL and the zero-size allocation marker hold nothing to escape.
    if ((uintptr_t)addr <= 16)
        return string(buf, end, nullptr, spec);

    // Letters after 'E' are gathered until one that names no escape class. Each known letter adds
    // its class, and with none given the default esc_any_np applies.
    for (int count = 1;; count++) {
        unsigned int f;
        switch (fmt[count]) {
        case 'a': f = esc_any; break;
        case 'c': f = esc_special; break;
        case 'h': f = esc_hex; break;
        case 'n': f = esc_null; break;
        case 'o': f = esc_octal; break;
        case 'p': f = esc_np; break;
        case 's': f = esc_space; break;
        default: f = 0; break;
        }
        if (!f)
            break;
        flags |= f;
    }
    if (!flags)
        flags = esc_any_np;

    len = spec.field_width < 0 ? 1 : spec.field_width;

    // Escaped straight into what is left of the buffer.
    buf += string_escape_mem((const char *)addr, (size_t)len, buf,
                             buf < end ? (size_t)(end - buf) : 0, flags, nullptr);
    return buf;
}

// Formats 16 bytes as 32 hex digits with dashes after bytes 3, 5, 7 and 9, giving 36 characters.
// 'l' and 'L' use little-endian field order; 'B' and 'L' print upper case.
char *uuid_string(char *buf, char *end, const u8 *addr, struct format_spec spec, const char *fmt)
{
    char uuid[UUID_STRING_LEN + 1];
    char *p = uuid;
    const u8 *index = uuid_be_index;
    bool uc = false;

    // fmt is advanced to the letter after 'U'. Any letter other than those listed keeps big-endian
    // lower case.
    switch (*(++fmt)) {
    case 'L':
        uc = true;
        [[fallthrough]];
    case 'l':
        index = uuid_le_index;
        break;
    case 'B':
        uc = true;
        break;
    }

    for (int i = 0; i < 16; i++) {
        if (uc)
            p = hex_byte_pack_upper(p, addr[index[i]]);
        else
            p = hex_byte_pack(p, addr[index[i]]);
        switch (i) {
        case 3:
        case 5:
        case 7:
        case 9:
            *p++ = '-';
            break;
        }
    }
    *p = '\0';

    return string(buf, end, uuid, spec);
}

// With 'F', addr points to a 64-bit feature set that is read and printed. Otherwise the pointer
// value itself is printed.
char *netdev_bits(char *buf, char *end, const void *addr, struct format_spec spec, const char *fmt)
{
    unsigned long long num;
    int size;

    switch (fmt[1]) {
    case 'F': {
        u64 features; // the 64-bit network feature set
        memcpy(&features, addr, sizeof(features));
        num = features;
        size = sizeof(features);
        break;
    }
    default:
        num = (unsigned long)addr;
        size = sizeof(unsigned long);
        break;
    }
    return special_hex_number(buf, end, num, size);
}

// The argument points to the address rather than holding it. 'd' reads a dma_addr_t, and any other
// letter reads a phys_addr_t.
char *address_val(char *buf, char *end, const void *addr, struct format_spec spec, const char *fmt)
{
    unsigned long long num;
    int size;

    switch (fmt[1]) {
    case 'd':
        num = *(const dma_addr_t *)addr;
        size = sizeof(dma_addr_t);
        break;
    case 'p':
    default:
        num = *(const phys_addr_t *)addr;
        size = sizeof(phys_addr_t);
        break;
    }
    return special_hex_number(buf, end, num, size);
}

// A digit 2 to 4 after the letter asks for that many trailing path components; otherwise only the
// entry's own name is printed. The precision caps the number of characters.
char *dentry_name(char *buf, char *end, const struct dentry *d, struct format_spec spec,
                  const char *fmt)
{
    const char *array[4], *s;
    const struct dentry *p;
    int depth;
    int i, n;

    switch (fmt[1]) {
    case '2':
    case '3':
    case '4':
        depth = fmt[1] - '0';
        break;
    default:
        depth = 1;
    }

    // Renames may move the names under us; the links stay valid for the
    // read section, which is all a diagnostic print needs.
    rcu_read_lock();
    // The loop walks up the parents, storing names leaf first. It stops early at the root, whose
    // parent is itself.
    for (i = 0; i < depth; i++, d = p) {
        p = READ_ONCE(d->d_parent);
        array[i] = (const char *)READ_ONCE(d->d_name.name);
        if (p == d) {
            // The root past the first step stands for the leading "/".
            if (i)
                array[i] = "";
            i++;
            break;
        }
    }
    // Names are printed outermost first, with '/' between them. For /b/c at depth 3 the array
    // holds c, b, and "" for the root, so the empty name is followed by '/', then "b/c", giving
    // "/b/c".
    s = array[--i];
    // A precision of -1 never equals n, so the length is then set only by the names.
    for (n = 0; n != spec.precision; n++) {
        char c = *s++;
        if (!c) {
            if (!i)
                break;
            c = '/';
            s = array[--i];
        }
        buf = vsp_put(buf, end, c);
    }
    rcu_read_unlock();
    // n counts the characters written, and widen_string pads them to the field width.
    return widen_string(buf, n, end, spec);
}

// The disk name is printed first. A nonzero partition number is added after it using the caller's
// spec.
char *bdev_name(char *buf, char *end, struct block_device *bdev, struct format_spec spec,
                const char *fmt)
{
    struct gendisk *hd = bdev->bd_disk;

    buf = string(buf, end, hd->disk_name, spec);
    if (bdev->bd_part->partno) {
        // "sda1", but "mmcblk0p1".
        size_t len = strlen(hd->disk_name);
        if (len && isdigit(hd->disk_name[len - 1]))
            buf = vsp_put(buf, end, 'p');
        buf = number(buf, end, (unsigned int)bdev->bd_part->partno, spec);
    }
    return buf;
}

// 'r' prints the clock rate in decimal. 'n' or any other letter prints the clock pointer as hex.
char *clock(char *buf, char *end, struct clk *clk, struct format_spec spec, const char *fmt)
{
    switch (fmt[1]) {
    case 'r':
        // No clock code in the image, no rate: said so, not printed as 0.
        if (!clk_get_rate)
            return string(buf, end, "(no clock rate)", spec);
        return number(buf, end, clk_get_rate(clk), spec);
    case 'n':
    default:
        return special_hex_number(buf, end, (unsigned long)clk, sizeof(unsigned long));
    }
}

// names ends with an entry whose name is null. Each entry whose whole mask is set prints its name
// and clears those bits; leftover bits go out as hex. For flags 0x7 with A = 0x1 and B = 0x2 the
// output is "A|B|0x4".
static char *format_flags(char *buf, char *end, unsigned long flags,
                          const struct trace_print_flags *names)
{
    // The loop stops as soon as no bits are left, so a trailing '|' is never written.
    for (; flags && names->name; names++) {
        unsigned long mask = names->mask;
        if ((flags & mask) != mask)
            continue;
        buf = string(buf, end, names->name, strspec);
        flags &= ~mask;
        if (flags)
            buf = vsp_put(buf, end, '|');
    }
    if (flags)
        buf = number(buf, end, flags, numspec);
    return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, struct format_spec spec, const char *fmt)
{
    unsigned long flags;
    const struct trace_print_flags *names;

    switch (fmt[1]) {
    case 'p':
        // Only the low NR_PAGEFLAGS bits are page flags, so the rest of the word is masked off.
        flags = *(unsigned long *)flags_ptr & ((1UL << NR_PAGEFLAGS) - 1);
        names = pageflag_names;
        break;
    case 'v':
        flags = *(unsigned long *)flags_ptr;
        names = vmaflag_names;
        break;
    case 'g':
        flags = *(gfp_t *)flags_ptr;
        names = gfpflag_names;
        break;
    // An unknown letter warns once per boot site and prints nothing.
    default:
        WARN_ONCE(1, "Unsupported flags modifier: %c\n", fmt[1]);
        return buf;
    }
    return format_flags(buf, end, flags, names);
}

// Privileged readers see the pointer; everyone else sees 0.
static char *restricted_pointer(char *buf, char *end, const void *ptr, struct format_spec spec)
{
    // The setting is read once, so a single call acts on one value even if the setting changes
    // meanwhile.
    switch (READ_ONCE(kptr_restrict)) {
    case 0:
        break;
    case 1: {
        const struct cred *cred;

        // No task to judge by in interrupt context.
        if (in_irq() || in_serving_softirq() || in_nmi()) {
            // "pK-error" is padded to the width a pointer would have.
            if (spec.field_width == -1)
                spec.field_width = 2 * sizeof(ptr);
            return string(buf, end, "pK-error", spec);
        }

        // A setuid program may have opened the file, so the credentials of
        // the reader are not enough: real and effective ids must agree.
        // Without the credential code nobody can be shown to be allowed.
        if (!current_cred || !has_capability_noaudit) {
            ptr = nullptr;
            break;
        }
        cred = current_cred();
        if (!has_capability_noaudit(current, CAP_SYSLOG) || cred->euid != cred->uid ||
            cred->egid != cred->gid)
            ptr = nullptr;
        break;
    }
    default:
        ptr = nullptr;
        break;
    }
    // A hidden pointer prints as zeros with the usual pointer width, not as "(null)".
    return pointer_string(buf, end, ptr, spec);
}

// '4' and '6' take raw address bytes. 'S' takes a sockaddr and dispatches on its family. Any other
// letter prints the pointer.
static char *ip_addr_string(char *buf, char *end, void *ptr, struct format_spec spec,
                            const char *fmt)
{
    switch (fmt[1]) {
    case '6':
        return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
    case '4':
        return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
    case 'S': {
        const struct sockaddr *sa = (const struct sockaddr *)ptr;
        switch (sa->sa_family) {
        case AF_INET:
            return ip4_addr_string_sa(buf, end, (const struct sockaddr_in *)ptr, spec, fmt);
        case AF_INET6:
            return ip6_addr_string_sa(buf, end, (const struct sockaddr_in6 *)ptr, spec, fmt);
        default:
            return string(buf, end, "(invalid address)", spec);
        }
    }
    }
    return pointer_string(buf, end, ptr, spec);
}

// The argument points to a nested_format holding a format and a va_list. va_copy lets that list be
// read without using up the caller's copy.
static char *nested_string(char *buf, char *end, void *ptr, struct format_spec spec,
                           const char *fmt)
{
    const struct nested_format *nf = (const struct nested_format *)ptr;
    va_list va;

    va_copy(va, *nf->va);
    // buf advances by what vsnprintf returns, with size 0 once buf has reached end.
    buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, nf->fmt, va);
    va_end(va);
    return buf;
}

namespace {

using printer_fn = char *(*)(char *buf, char *end, void *ptr, struct format_spec spec,
                             const char *fmt);

// The table spans 'B' to 's' in character order: 's' - 'B' + 1 = 50 slots, which the assertion
// checks.
constexpr char first_letter = 'B';
constexpr char last_letter = 's';

// One printer per suffix letter; letters without one print the pointer.
struct printer_table {
    // fn() zeroes every slot, so letters never set keep a null entry and fall back to printing the
    // pointer.
    printer_fn fn[last_letter - first_letter + 1];

    constexpr void set(char letter, printer_fn f) { fn[letter - first_letter] = f; }

    constexpr printer_table() : fn()
    {
        // Lambdas without captures convert to printer_fn, which lets each one adapt the void
        // pointer to its printer's argument type.
        auto sym = [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return symbol_string(b, e, p, s, f);
        };
        set('S', sym);
        set('F', sym);
        set('s', sym);
        set('f', sym);
        set('B', sym);
        auto res = [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return resource_string(b, e, (struct resource *)p, s, f);
        };
        set('R', res);
        set('r', res);
        set('h', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return hex_string(b, e, (u8 *)p, s, f);
        });
        set('b', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            // "bl" prints the list form; any other letter after 'b' prints hex chunks.
            if (f[1] == 'l')
                return bitmap_list_string(b, e, (unsigned long *)p, s, f);
            return bitmap_string(b, e, (unsigned long *)p, s, f);
        });
        auto mac = [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return mac_address_string(b, e, (const u8 *)p, s, f);
        };
        set('M', mac);
        set('m', mac);
        set('I', ip_addr_string);
        set('i', ip_addr_string);
        set('E', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return escaped_string(b, e, (u8 *)p, s, f);
        });
        set('U', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return uuid_string(b, e, (const u8 *)p, s, f);
        });
        set('V', nested_string);
        set('K', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return restricted_pointer(b, e, p, s);
        });
        set('N', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return netdev_bits(b, e, p, s, f);
        });
        set('a', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return address_val(b, e, p, s, f);
        });
        auto dent = [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return dentry_name(b, e, (const struct dentry *)p, s, f);
        };
        set('d', dent);
        set('D', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            // 'D' takes a struct file and prints the name of its path's dentry.
            return dentry_name(b, e, ((struct file *)p)->f_path.dentry, s, f);
        });
        set('g', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return bdev_name(b, e, (struct block_device *)p, s, f);
        });
        set('C', [](char *b, char *e, void *p, struct format_spec s, const char *f) {
            return clock(b, e, (struct clk *)p, s, f);
        });
        set('G', flags_string);
    }
};

constexpr printer_table printers;
static_assert(ARRAY_SIZE(printers.fn) == 50);

} // namespace

// fmt points at the letter after 'p'. For example, "%pS" reaches symbol_string, while "%pZ" lies
// in the table's range but has no printer, so it prints the plain pointer.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct format_spec spec)
{
    // 'K' is exempt because restricted_pointer prints a null pointer as zeros itself.
    if (!ptr && *fmt != 'K') {
        // "(null)" takes a pointer's width unless one is given.
        if (spec.field_width == -1)
            spec.field_width = 2 * sizeof(ptr);
        return string(buf, end, "(null)", spec);
    }

    if (*fmt >= first_letter && *fmt <= last_letter) {
        printer_fn fn = printers.fn[*fmt - first_letter];
        if (fn)
            return fn(buf, end, ptr, spec, fmt);
    }
    return pointer_string(buf, end, ptr, spec);
}
