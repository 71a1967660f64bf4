// clear_page and copy_page, generated at boot: unrolled loops over the page
// with prefetches a fixed bias ahead, so that the last bias bytes are done by
// a loop without them and no prefetch reaches the next page.
#include <karvo/bug.h>
#include <karvo/kernel.h>
#include <karvo/string.h>
#include <karvo/types.h>
#include <asm/atomic.h>
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <asm/uasm.h>

namespace {

// The copied words go through registers 8 to 11.
constexpr unsigned int ZERO = 0, A0 = 4, A1 = 5, A2 = 6, T0 = 8, T9 = 25, RA = 31;

// Hint values for the pref instruction: streamed loads for the source, and for the destination
// either streamed stores on Release 6 or prepare-for-store elsewhere.
constexpr int Pref_LoadStreamed = 4;
constexpr int Pref_StoreStreamed = 5;
constexpr int Pref_PrepareForStore = 30;

enum label_id {
    label_clear_nopref = 1,
    label_clear_pref,
    label_copy_nopref,
    label_copy_pref_both,
    label_copy_pref_store,
};

// Shared by both builders. Each builder zeroes them first, so entries left by the other are not
// resolved again.
struct uasm_label labels[5];
struct uasm_reloc relocs[5];

// Set by set_prefetch_parameters. A zero bias means no prefetch for that side and no prefetch-free
// tail loop.
int clear_word_size;
int copy_word_size;
int half_clear_loop_size;
int half_copy_loop_size;
int cache_line_size;
int pref_bias_clear_store;
int pref_bias_copy_load;
int pref_bias_copy_store;
int pref_src_mode;
int pref_dst_mode;

// Assumes a power-of-two line size. When the size is 0 the mask is -1, so only offset 0 passes the
// line-boundary tests.
int cache_line_mask(void)
{
    return cache_line_size - 1;
}

// reg1 = reg2 + off, through t9 when the constant does not fit.
void pg_addiu(u32 **buf, unsigned int reg1, unsigned int reg2, int off)
{
    // addiu takes a signed 16-bit immediate, so a larger offset is built in t9 from an upper and a
    // lower half and then added. The generated routines use only a0-a2 and t0-t3, which leaves t9
    // free.
    if (off > 0x7fff) {
        uasm_i_lui(buf, T9, uasm_rel_hi(off));
        uasm_i_addiu(buf, T9, T9, uasm_rel_lo(off));
        uasm_i_addu(buf, reg1, reg2, T9);
    } else {
        uasm_i_addiu(buf, reg1, reg2, off);
    }
}

// Example with prefetch on a 64-bit CPU with 64-byte lines: half_clear_loop_size is min(128,
// max(32, 32)) = 32, so one clear iteration stores 64 bytes; copies use 4-byte words and get
// min(64, max(32, 16)) = 32.
void set_prefetch_parameters(void)
{
    clear_word_size = cpu_has_64bits ? 8 : 4;
    copy_word_size = 4;

    if (cpu_has_prefetch) {
        cache_line_size = 64;
        pref_bias_clear_store = 128;
        pref_bias_copy_load = 256;
        pref_bias_copy_store = 128;
        pref_src_mode = Pref_LoadStreamed;
        pref_dst_mode = cpu_has_mips_r6 ? Pref_StoreStreamed : Pref_PrepareForStore;
    } else {
        if (cpu_has_cache_cdex_s)
            cache_line_size = current_cpu_data.scache.linesz;
        else if (cpu_has_cache_cdex_p)
            cache_line_size = 64;
    }

    half_clear_loop_size = min(16 * clear_word_size, max(cache_line_size >> 1, 4 * clear_word_size));
    half_copy_loop_size = min(16 * copy_word_size, max(cache_line_size >> 1, 4 * copy_word_size));
}

void pref(u32 **buf, int hint, int off, unsigned int base)
{
    // Release 6 has only a 9-bit prefetch offset.
    if (cpu_has_mips_r6 && (off < -256 || off > 255))
        return;
    uasm_i_pref(buf, hint, off, base);
}

void build_clear_store(u32 **buf, int off)
{
    if (cpu_has_64bits)
        uasm_i_sd(buf, ZERO, off, A0);
    else
        uasm_i_sw(buf, ZERO, off, A0);
}

// Runs for every store offset but emits at most one instruction per line. With a bias it
// prefetches bias bytes ahead; without one it claims the current line, and only when one iteration
// covers exactly one line.
void build_clear_pref(u32 **buf, int off)
{
    if (off & cache_line_mask())
        return;
    if (pref_bias_clear_store) {
        pref(buf, pref_dst_mode, pref_bias_clear_store + off, A0);
    } else if (cache_line_size == (half_clear_loop_size << 1)) {
        if (cpu_has_cache_cdex_s)
            uasm_i_cache(buf, Create_Dirty_Excl_SD, off, A0);
        else if (cpu_has_cache_cdex_p)
            uasm_i_cache(buf, Create_Dirty_Excl_D, off, A0);
    }
}

void build_copy_load(u32 **buf, unsigned int reg, int off)
{
    uasm_i_lw(buf, reg, off, A1);
}

void build_copy_store(u32 **buf, unsigned int reg, int off)
{
    uasm_i_sw(buf, reg, off, A0);
}

void build_copy_load_pref(u32 **buf, int off)
{
    if (off & cache_line_mask())
        return;
    if (pref_bias_copy_load)
        pref(buf, pref_src_mode, pref_bias_copy_load + off, A1);
}

void build_copy_store_pref(u32 **buf, int off)
{
    if (off & cache_line_mask())
        return;
    if (pref_bias_copy_store) {
        pref(buf, pref_dst_mode, pref_bias_copy_store + off, A0);
    } else if (cache_line_size == (half_copy_loop_size << 1)) {
        if (cpu_has_cache_cdex_s)
            uasm_i_cache(buf, Create_Dirty_Excl_SD, off, A0);
        else if (cpu_has_cache_cdex_p)
            uasm_i_cache(buf, Create_Dirty_Excl_D, off, A0);
    }
}

// The end register: an OR of a page-aligned address when the bias allows.
void build_end(u32 **buf, int off, int bias)
{
    // With a nonzero bias, off is below PAGE_SIZE, so ORing it into the page-aligned a0 equals an
    // add. With no bias, off is PAGE_SIZE, which would carry into a0's page bits.
    if (off > 0xffff || !bias)
        pg_addiu(buf, A2, A0, off);
    else
        uasm_i_ori(buf, A2, A0, off);
}

// One copy loop: load prefetches only with with_load_pref, store
// prefetches only with with_store_pref.
void build_copy_loop(u32 **buf, struct uasm_label **l, struct uasm_reloc **r, int lid, bool with_load_pref,
                     bool with_store_pref)
{
    const int w = copy_word_size;
    int off = 0;

    // With 64-byte lines, the first half moves t0-t3 at offsets 0 and 16, both pointers then
    // advance 64, and the second half uses -32 and -16.
    uasm_build_label(l, *buf, lid);
    do {
        for (int i = 0; i < 4; i++) {
            if (with_load_pref)
                build_copy_load_pref(buf, off + i * w);
            build_copy_load(buf, T0 + i, off + i * w);
        }
        for (int i = 0; i < 4; i++) {
            if (with_store_pref)
                build_copy_store_pref(buf, off + i * w);
            build_copy_store(buf, T0 + i, off + i * w);
        }
        off += 4 * w;
    } while (off < half_copy_loop_size);
    pg_addiu(buf, A1, A1, 2 * off);
    pg_addiu(buf, A0, A0, 2 * off);
    off = -off;
    do {
        for (int i = 0; i < 4; i++) {
            if (with_load_pref)
                build_copy_load_pref(buf, off + i * w);
            build_copy_load(buf, T0 + i, off + i * w);
        }
        for (int i = 0; i < 4; i++) {
            if (with_store_pref)
                build_copy_store_pref(buf, off + i * w);
            // The loop branch comes before the last store, which fills its delay slot.
            if (i == 3 && off == -(4 * w))
                uasm_il_bne(buf, r, A2, A0, lid);
            build_copy_store(buf, T0 + i, off + i * w);
        }
        off += 4 * w;
    } while (off < 0);
}

} // namespace

// Writes over clear_page's own body. The exchange lets only the first caller build it.
extern "C" void build_clear_page(void)
{
    static atomic_t run_once;
    if (atomic_xchg(&run_once, 1))
        return;

    u32 *buf = (u32 *)clear_page;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;
    int off;

    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    set_prefetch_parameters();

    BUG_ON(pref_bias_clear_store % (2 * clear_word_size));
    BUG_ON(PAGE_SIZE < (unsigned long)pref_bias_clear_store);

    // For a 4096-byte page and bias 128 the end is a0+3968: the prefetching loop clears 62 blocks
    // of 64 bytes, and its last prefetch, at 3904+128 = 4032, stays in the page.
    off = PAGE_SIZE - pref_bias_clear_store;
    build_end(&buf, off, pref_bias_clear_store);

    // The first bias bytes, ahead of the loop.
    off = cache_line_size ? min(8, pref_bias_clear_store / cache_line_size) * cache_line_size : 0;
    // With bias 128 and 64-byte lines this prefetches offsets 0 and 64, which the loop's own
    // prefetches, running bias bytes ahead, never reach. At most eight lines are prefetched here.
    while (off) {
        build_clear_pref(&buf, -off);
        off -= cache_line_size;
    }

    uasm_build_label(&l, buf, label_clear_pref);
    do {
        build_clear_pref(&buf, off);
        build_clear_store(&buf, off);
        off += clear_word_size;
    } while (off < half_clear_loop_size);
    pg_addiu(&buf, A0, A0, 2 * off);
    off = -off;
    do {
        build_clear_pref(&buf, off);
        // Placing the branch before the last store puts that store in its delay slot, so it runs
        // whether or not the loop repeats.
        if (off == -clear_word_size)
            uasm_il_bne(&buf, &r, A0, A2, label_clear_pref);
        build_clear_store(&buf, off);
        off += clear_word_size;
    } while (off < 0);

    if (pref_bias_clear_store) {
        pg_addiu(&buf, A2, A0, pref_bias_clear_store);
        uasm_build_label(&l, buf, label_clear_nopref);
        off = 0;
        do {
            build_clear_store(&buf, off);
            off += clear_word_size;
        } while (off < half_clear_loop_size);
        pg_addiu(&buf, A0, A0, 2 * off);
        off = -off;
        do {
            if (off == -clear_word_size)
                uasm_il_bne(&buf, &r, A0, A2, label_clear_nopref);
            build_clear_store(&buf, off);
            off += clear_word_size;
        } while (off < 0);
    }

    uasm_i_jr(&buf, RA);
    uasm_i_nop(&buf);

    BUG_ON(buf > __clear_page_end);
    // Branches were emitted before their labels existed and are patched here.
    uasm_resolve_relocs(relocs, labels);
}

extern "C" void build_copy_page(void)
{
    static atomic_t run_once;
    if (atomic_xchg(&run_once, 1))
        return;

    u32 *buf = (u32 *)copy_page;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;
    int off;

    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    set_prefetch_parameters();

    BUG_ON(pref_bias_copy_load % (8 * copy_word_size));
    BUG_ON(pref_bias_copy_store % (8 * copy_word_size));
    BUG_ON(PAGE_SIZE < (unsigned long)pref_bias_copy_load);
    // Keeps the store-only loop's length, load bias minus store bias, from going negative.
    BUG_ON(pref_bias_copy_store > pref_bias_copy_load);

    off = PAGE_SIZE - pref_bias_copy_load;
    build_end(&buf, off, pref_bias_copy_load);

    if (cache_line_size) {
        off = min(8, pref_bias_copy_load / cache_line_size) * cache_line_size;
        while (off) {
            build_copy_load_pref(&buf, -off);
            off -= cache_line_size;
        }
    }
    off = cache_line_size ? min(8, pref_bias_copy_store / cache_line_size) * cache_line_size : 0;
    while (off) {
        build_copy_store_pref(&buf, -off);
        off -= cache_line_size;
    }

    build_copy_loop(&buf, &l, &r, label_copy_pref_both, true, true);

    // Each loop ends where a0 meets a2. First come both prefetches up to PAGE_SIZE minus the load
    // bias, then store prefetches alone for the next 128 bytes (256 minus 128), then none for the
    // last store-bias bytes.
    if (pref_bias_copy_load - pref_bias_copy_store) {
        pg_addiu(&buf, A2, A0, pref_bias_copy_load - pref_bias_copy_store);
        build_copy_loop(&buf, &l, &r, label_copy_pref_store, false, true);
    }
    if (pref_bias_copy_store) {
        pg_addiu(&buf, A2, A0, pref_bias_copy_store);
        build_copy_loop(&buf, &l, &r, label_copy_nopref, false, false);
    }

    uasm_i_jr(&buf, RA);
    uasm_i_nop(&buf);

    BUG_ON(buf > __copy_page_end);
    uasm_resolve_relocs(relocs, labels);
}
