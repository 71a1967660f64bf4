// CP0, the TLB, exceptions and the slow paths of memory access.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Config registers.  Config1: 32 TLB entries, I- and D-cache 128 sets x 64
// bytes x 4 ways, watch registers, no FPU, no performance counters, no EJTAG.
constexpr uint32_t kCp0Config0Fixed = 0x80000000u | (1u << 10) | (1u << 7);  // M, AR=1 (r2), MT=1 (TLB)
constexpr uint32_t kCp0Config1 = 0x80000000u | ((kTlbEntries - 1) << 25) | (1u << 22) | (5u << 19) |
                              (3u << 16) | (1u << 13) | (5u << 10) | (3u << 7) | (1u << 3);
constexpr uint32_t kCp0Config2 = 0x80000000u;
constexpr uint32_t kCp0Config3 = 0x80000000u | (1u << 12);  // RXI; no ULRI, VInt, VEIC, MT, DSP
constexpr uint32_t kCp0Config4 = 0x80000000u;                // no KScratch, no TLBINV, no extended ASID
constexpr uint32_t kCp0Config5 = 0;

constexpr uint32_t kStatusWritable = 0xf878ff1fu;
constexpr uint32_t kEntryLoMask = 0xc3ffffffu;  // RI XI, PFN 25:6, C D V G; bits 26-29 read as 0

} // namespace

const char *exc_name(unsigned code)
{
    static const char *const names[32] = {
        "Int", "Mod", "TLBL", "TLBS", "AdEL", "AdES", "IBE", "DBE", "Sys", "Bp", "RI", "CpU",
        "Ov", "Tr", "MSAFPE", "FPE", "16", "17", "C2E", "TLBRI", "TLBXI", "MSADis", "MDMX",
        "WATCH", "MCheck", "Thread", "DSPDis", "GE", "28", "29", "CacheErr", "31"};
    return names[code & 31];
}

void SoftTables::flush()
{
    for (auto &e : read)
        e.tag = kNoTag;
    for (auto &e : write)
        e.tag = kNoTag;
    for (auto &e : fetch)
        e.tag = kNoTag;
}

SoftTables *Cpu::none()
{
    static SoftTables *t = [] {
        auto *n = new SoftTables;
        n->flush();
        return n;
    }();
    return t;
}

Cpu::Cpu(Board &board, Core &core, Memory &mem, Caches &caches, unsigned id)
    : board_(board), core_(core), mem_(mem), caches_(caches), id_(id), mem_base_(mem.base()),
      flags_(caches.flags()), tables_(none())
{
    ktab_.flush();
    utab_.flush();
}

uint64_t Cpu::now() const
{
    return board_.time();
}

void Cpu::hold_in_reset(bool hold)
{
    in_reset_ = hold;
    if (hold) {
        waiting_ = false;
        force_break();
    }
}

void Cpu::reset()
{
    for (auto &r : r_)
        r = 0;
    hi_ = lo_ = 0;
    status_ = kStBev | kStErl;
    cause_ = 0;
    ti_ = false;
    errorepc_ = pc_;
    config0_ = kCp0Config0Fixed | 3;  // KSEG0 cacheable from reset
    config7_ = 0;
    index_ = entrylo0_ = entrylo1_ = context_ = pagemask_ = wired_ = 0;
    random_base_ = icount_;
    hwrena_ = badvaddr_ = entryhi_ = compare_ = epc_ = 0;
    ebase_ = 0x80000000u | id_;
    intctl_ = 0xe0000000u;  // timer on line 7
    taglo_ = taghi_ = datalo_ = datahi_ = desave_ = 0;
    for (unsigned i = 0; i < kWatchPairs; i++) {
        watchlo_[i] = 0;
        watchhi_[i] = i + 1 < kWatchPairs ? 0x80000000u : 0;
    }
    watch_any_ = false;
    count_frozen_ = 0;
    sel3_ = id_ << 31;
    // The TLB comes up with distinct entries in the unmapped kernel segment,
    // which never match; software still initialises it before use.
    for (unsigned i = 0; i < kTlbEntries; i++)
        tlb_[i] = TlbEntry{0, 0x80000000u + i * 0x2000u, {0, 0}, false};
    if (ll_bit_)
        core_.release(id_);
    ll_bit_ = false;
    waiting_ = false;
    delay_ = false;
    pc_ = core_.reset_vector(id_);
    npc_ = pc_ + 4;
    exc_repeats_ = 0;
    flush_translations();
    update_mode();
    timer_changed();
}

void Cpu::set_pc(uint32_t pc)
{
    pc_ = pc;
    npc_ = pc + 4;
    delay_ = false;
    waiting_ = false;
    flush_fetch();
    force_break();
}

void Cpu::flush_translations()
{
    ktab_.flush();
    utab_.flush();
    flush_fetch();
}

void Cpu::update_mode()
{
    bool erl = status_ & kStErl, exl = status_ & kStExl;
    unsigned ksu = (status_ >> 3) & 3;
    kernel_ = exl || erl || ksu == 0;
    if (erl)
        tables_ = none();  // kuseg is unmapped while ERL is set: nothing is cached
    else if (kernel_)
        tables_ = &ktab_;
    else if (ksu == 2)
        tables_ = &utab_;
    else
        tables_ = none();  // supervisor mode takes the slow path every time
    flush_fetch();
}

// ---------------------------------------------------------------- interrupts

static uint32_t pending_lines(uint32_t sw, unsigned id, uint32_t hw, bool ti)
{
    return (((sw >> id) & 1u) << (8 + id)) | hw | (ti ? 0x8000u : 0);
}

bool Cpu::interrupt_deliverable() const
{
    if ((status_ & (kStIe | kStExl | kStErl)) != kStIe)
        return false;
    return pending_lines(core_.sw_ip(), id_, hw_lines_, ti_) & status_ & kStIm;
}

bool Cpu::wake_pending() const
{
    return pending_lines(core_.sw_ip(), id_, hw_lines_, ti_) & status_ & kStIm;
}

void Cpu::take_interrupt()
{
    waiting_ = false;
    exception(kExcInt);
}

void Cpu::set_hw_line(unsigned ip, bool level)
{
    if (ip < 2 || ip > 6)
        return;
    uint32_t bit = 1u << (8 + ip);
    hw_lines_ = level ? hw_lines_ | bit : hw_lines_ & ~bit;
}

uint32_t Cpu::count_read() const
{
    if (cause_ & kCaDc)
        return count_frozen_;
    return (uint32_t)(now() / 2) + count_bias_;
}

void Cpu::timer_changed()
{
    if (timer_event_) {
        board_.cancel(timer_event_);
        timer_event_ = 0;
    }
    if (cause_ & kCaDc)
        return;
    // The match is the increment that makes Count equal Compare; a Compare
    // equal to Count now matches at the next wrap.
    uint64_t half = now() / 2;
    uint32_t count = (uint32_t)half + count_bias_;
    uint64_t delta = (uint32_t)(compare_ - count);
    if (delta == 0)
        delta = 1ull << 32;
    timer_event_ = board_.schedule_at((half + delta) * 2, [this] {
        timer_event_ = 0;
        ti_ = true;
        timer_changed();
    });
}

// ---------------------------------------------------------------- exceptions

uint32_t Cpu::vector_base(bool bev) const
{
    bool reloc = core_.vectors_relocated(id_);
    // The bootstrap vectors are the ROM's: with the cached upper-RAM window
    // over kseg1 (register 22 select 3 bit 12) they are reached through the
    // alias the ROM has in both address maps.
    if (bev)
        return reloc ? core_.relocated_base(id_) + 0x200 : (sel3_ & 0x1000) ? 0x9fc00200u : 0xbfc00200u;
    return reloc ? core_.normal_base(id_) : (ebase_ & 0xfffff000u);
}

void Cpu::note_exception(unsigned code, uint32_t badva)
{
    exc_total_++;
    if (code == last_exc_code_ && pc_ == last_exc_pc_ && badva == last_exc_badva_ &&
        icount_ - last_exc_icount_ < 256) {
        if (++exc_repeats_ >= 10000) {
            char buf[160];
            std::snprintf(buf, sizeof(buf),
                          "exception loop: %s at pc %08x (BadVAddr %08x) taken %llu times in a row",
                          exc_name(code), pc_, badva, (unsigned long long)exc_repeats_);
            board_.fatal(*this, buf);
        }
    } else {
        exc_repeats_ = 0;
    }
    last_exc_code_ = code;
    last_exc_pc_ = pc_;
    last_exc_badva_ = badva;
    last_exc_icount_ = icount_;
}

void Cpu::exception(unsigned code, unsigned ce, bool refill)
{
    note_exception(code, badvaddr_);
    bool exl = status_ & kStExl;
    if (!exl) {
        epc_ = delay_ ? pc_ - 4 : pc_;
        cause_ = delay_ ? cause_ | kCaBd : cause_ & ~kCaBd;
    }
    last_exc_epc_ = epc_;
    cause_ = (cause_ & ~(0x7cu | (3u << kCaCeShift))) | (code << 2) | ((ce & 3) << kCaCeShift);
    bool bev = status_ & kStBev;
    uint32_t offset = 0x180;
    if (refill && !exl)
        offset = 0;
    else if (code == kExcInt && (cause_ & kCaIv))
        offset = 0x200;
    status_ |= kStExl;
    pc_ = vector_base(bev) + offset;
    npc_ = pc_ + 4;
    delay_ = false;
    update_mode();

    // A vector that is not memory, or memory with nothing in it, ends the run
    // here instead of running into whatever follows.
    uint32_t pa;
    uint32_t off;
    if (!debug_translate(pc_, Acc::Fetch, &pa)) {
        return;  // cannot happen for the unmapped segments vectors live in
    }
    PhysKind k = mem_.decode(pa, &off);
    char buf[200];
    if (k != PhysKind::Ram && k != PhysKind::Rom) {
        std::snprintf(buf, sizeof(buf),
                      "%s exception (EPC %08x, BadVAddr %08x) with BEV=%d: its vector %08x is not memory%s",
                      exc_name(code), epc_, badvaddr_, bev, pc_,
                      bev && !core_.vectors_relocated(id_) ? " (no firmware ROM)" : "");
        board_.fatal(*this, buf);
        return;
    }
    bool empty = true;
    for (unsigned i = 0; i < 4 && empty; i++) {
        uint32_t o = off + 4 * i, w;
        if (flags_[o >> kLineShift] & kLineICached)
            w = caches_.code_page(o)->insn[(o & (kPageSize - 1)) >> 2].raw;
        else
            w = caches_.fetch_word(o);
        empty = w == 0;
    }
    if (empty) {
        std::snprintf(buf, sizeof(buf),
                      "%s exception (EPC %08x, BadVAddr %08x) with BEV=%d: its vector %08x holds no code",
                      exc_name(code), epc_, badvaddr_, bev, pc_);
        board_.fatal(*this, buf);
    }
}

void Cpu::tlb_exception(unsigned code, uint32_t va, bool refill)
{
    badvaddr_ = va;
    context_ = (context_ & 0xff800000u) | ((va >> 9) & 0x007ffff0u);
    entryhi_ = (va & 0xffffe000u) | (entryhi_ & 0xffu);
    exception(code, 0, refill);
}

void Cpu::address_error(uint32_t va, bool store)
{
    badvaddr_ = va;
    exception(store ? kExcAdes : kExcAdel);
}

std::string Cpu::last_exception() const
{
    if (!exc_total_)
        return "none";
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%s at %08x (EPC %08x, BadVAddr %08x)", exc_name(last_exc_code_),
                  last_exc_pc_, last_exc_epc_, last_exc_badva_);
    return buf;
}

// ---------------------------------------------------------------- translation

bool Cpu::tlb_lookup(uint32_t va, Acc acc, Xlat *x, bool raise, uint32_t report_va) const
{
    Cpu *self = const_cast<Cpu *>(this);
    uint32_t asid = entryhi_ & 0xff;
    unsigned code = acc == Acc::Store ? kExcTlbs : kExcTlbl;
    for (unsigned i = 0; i < kTlbEntries; i++) {
        const TlbEntry &e = tlb_[i];
        uint32_t span = e.pagemask | 0x1fffu;
        if ((va ^ e.hi) & ~span & 0xffffe000u)
            continue;
        if (!e.g && (e.hi & 0xff) != asid)
            continue;
        uint32_t half = (span + 1) >> 1;
        uint32_t lo = e.lo[(va & half) ? 1 : 0];
        if (!(lo & 2)) {
            if (raise)
                self->tlb_exception(code, report_va, false);
            return false;
        }
        uint32_t pg = core_.pagegrain();
        x->read_inhibit = (lo & 0x80000000u) && (pg & 0x80000000u);
        x->exec_inhibit = (lo & 0x40000000u) && (pg & 0x40000000u);
        if ((acc == Acc::Load && x->read_inhibit) || (acc == Acc::Fetch && x->exec_inhibit)) {
            if (raise)
                self->tlb_exception(kExcTlbl, report_va, false);
            return false;
        }
        x->writable = lo & 4;
        if (acc == Acc::Store && !x->writable) {
            if (raise)
                self->tlb_exception(kExcMod, report_va, false);
            return false;
        }
        uint32_t c = (lo >> 3) & 7;
        x->cached = c != 2 && c != 7;
        x->pa = ((((lo >> 6) & 0xfffffu) << 12) & ~(half - 1)) | (va & (half - 1));
        x->any_asid = e.g;
        x->mapped = true;
        return true;
    }
    if (raise)
        self->tlb_exception(code, report_va, true);
    return false;
}

bool Cpu::translate(uint32_t va, Acc acc, Xlat *x, bool raise, uint32_t report_va)
{
    *x = Xlat{};
    if (!kernel_) {
        bool super = ((status_ >> 3) & 3) == 1;
        if (!(va < 0x80000000u || (super && (va >> 29) == 6))) {
            if (raise)
                address_error(report_va, acc == Acc::Store);
            return false;
        }
    } else if (va >= 0x80000000u && va < 0xc0000000u) {
        unsigned k0 = config0_ & 7;
        bool k0_cached = k0 != 2 && k0 != 7;
        switch (va >> 28) {
        case 0x8:
            x->pa = va - 0x80000000u;
            x->cached = k0_cached;
            break;
        case 0x9:
            x->pa = va - 0x80000000u;
            x->cached = (sel3_ & 0x200) ? false : k0_cached;
            break;
        default:
            if (sel3_ & 0x1000) {
                x->pa = va - 0x80000000u;
                x->cached = true;
            } else {
                x->pa = va - 0xa0000000u;
                x->cached = false;
            }
        }
        return true;
    }
    if (va < 0x80000000u && (status_ & kStErl)) {
        x->pa = va;
        x->cached = false;
        return true;
    }
    return tlb_lookup(va, acc, x, raise, report_va);
}

bool Cpu::debug_translate(uint32_t va, Acc acc, uint32_t *pa) const
{
    Xlat x;
    if (!const_cast<Cpu *>(this)->translate(va, acc, &x, false, va))
        return false;
    *pa = x.pa;
    return true;
}

bool Cpu::watched_page(uint32_t va) const
{
    for (unsigned i = 0; i < kWatchPairs; i++)
        if ((watchlo_[i] & 7) && !((va ^ watchlo_[i]) & ~((watchhi_[i] & 0xff8u) | 0xfffu)))
            return true;
    return false;
}

bool Cpu::watch_hits(uint32_t va, unsigned size, Acc acc)
{
    uint32_t want = acc == Acc::Fetch ? 4 : acc == Acc::Store ? 1 : acc == Acc::Load ? 2 : 0;
    if (!want)
        return false;
    bool hit = false;
    for (unsigned i = 0; i < kWatchPairs; i++) {
        uint32_t lo = watchlo_[i], hi = watchhi_[i];
        if (!(lo & want))
            continue;
        if (!(hi & 0x40000000u) && ((hi >> 16) & 0xff) != (entryhi_ & 0xff))
            continue;
        uint32_t ign = (hi & 0xff8u) | 7;
        uint32_t first = va & ~ign, last = (va + size - 1) & ~ign, target = lo & ~ign;
        if (first == target || last == target) {
            watchhi_[i] |= want;
            hit = true;
        }
    }
    if (!hit)
        return false;
    if (status_ & (kStExl | kStErl)) {
        cause_ |= kCaWp;  // deferred until the exception level is left
        return false;
    }
    exception(kExcWatch);
    return true;
}

void Cpu::soft_fill(uint32_t va, Acc acc, const Xlat &x, uint32_t off)
{
    if (tables_ == none() || (watch_any_ && watched_page(va)))
        return;
    uint32_t page = va & ~(kPageSize - 1);
    uint32_t tag = page | (x.any_asid ? 0 : asid_key_);
    uint32_t delta = (off - (va & (kPageSize - 1))) - page;
    unsigned idx = (va >> kPageShift) & (kSoftSize - 1);
    bool rom = mem_.is_rom_offset(off);
    if (acc == Acc::Fetch) {
        tables_->fetch[idx] = {tag, delta};
        return;
    }
    if (!x.read_inhibit)
        tables_->read[idx] = {tag, delta};
    if (x.writable && x.cached && !rom)
        tables_->write[idx] = {tag, delta};
}

bool Cpu::phys_read(uint32_t pa, unsigned size, uint32_t *v, uint32_t va)
{
    (void)va;
    uint32_t off;
    switch (mem_.decode(pa, &off)) {
    case PhysKind::Ram:
    case PhysKind::Rom: {
        uint32_t w = 0;
        std::memcpy(&w, mem_.at(off), size);
        *v = w;
        return true;
    }
    case PhysKind::RegWindow:
        if (pa - kCoreBlockBase < kCoreBlockSize) {
            uint32_t w = core_.block_read(pa - kCoreBlockBase);
            w >>= (pa & 3) * 8;
            *v = size == 4 ? w : w & ((1u << (8 * size)) - 1);
        } else {
            *v = board_.bus_read(pa, size);
        }
        force_break();  // a device may have scheduled something or raised a line
        return true;
    case PhysKind::None:
        break;
    }
    exception(kExcDbe);
    return false;
}

bool Cpu::phys_write(uint32_t pa, unsigned size, uint32_t v, uint32_t bytemask, uint32_t va)
{
    (void)va;
    uint32_t off;
    switch (mem_.decode(pa, &off)) {
    case PhysKind::Ram:
        for (unsigned i = 0; i < size; i++)
            if (bytemask & (1u << i))
                mem_.at(off)[i] = (uint8_t)(v >> (8 * i));
        return true;
    case PhysKind::RegWindow:
        if (pa - kCoreBlockBase < kCoreBlockSize)
            core_.block_write(pa - kCoreBlockBase, v, size);
        else
            board_.bus_write(pa, v, size);
        force_break();
        return true;
    case PhysKind::Rom:
    case PhysKind::None:
        break;
    }
    exception(kExcDbe);
    return false;
}

bool Cpu::load_slow(uint32_t va, unsigned size, uint32_t *v, uint32_t report_va, uint32_t *offp)
{
    Xlat x;
    if (!translate(va, Acc::Load, &x, true, report_va))
        return false;
    if (watch_any_ && watch_hits(va, size, Acc::Load))
        return false;
    uint32_t off;
    PhysKind k = mem_.decode(x.pa, &off);
    if (offp)
        *offp = k == PhysKind::Ram || k == PhysKind::Rom ? off : 0xffffffffu;
    if (k == PhysKind::Ram || k == PhysKind::Rom) {
        soft_fill(va, Acc::Load, x, off);
        uint32_t w = 0;
        std::memcpy(&w, mem_.at(off), size);
        *v = w;
        return true;
    }
    return phys_read(x.pa, size, v, va);
}

bool Cpu::store_slow(uint32_t va, unsigned size, uint32_t v, uint32_t bytemask, uint32_t report_va)
{
    Xlat x;
    if (!translate(va, Acc::Store, &x, true, report_va))
        return false;
    if (watch_any_ && watch_hits(va, size, Acc::Store))
        return false;
    uint32_t off;
    PhysKind k = mem_.decode(x.pa, &off);
    if (k != PhysKind::Ram)
        return phys_write(x.pa, size, v, bytemask, va);
    soft_fill(va, Acc::Store, x, off);
    core_.before_store(off, size, id_, x.cached);
    uint8_t bytes[4];
    for (unsigned i = 0; i < size; i++)
        bytes[i] = (uint8_t)(v >> (8 * i));
    for (unsigned i = 0; i < size; i++)
        if (bytemask & (1u << i)) {
            mem_.at(off)[i] = bytes[i];
            if (!x.cached)
                caches_.wrote_behind(off + i, &bytes[i], 1);
        }
    return true;
}

bool Cpu::store_line(uint32_t off, const void *src, unsigned size)
{
    core_.before_store(off, size, id_, true);
    std::memcpy(mem_base_ + off, src, size);
    return true;
}

const Insn *Cpu::fetch_slow()
{
    uint32_t va = pc_;
    if (va & 3) {
        address_error(va, false);
        return nullptr;
    }
    uint32_t page = va & ~(kPageSize - 1);
    const SoftEntry &e = tables_->fetch[(va >> kPageShift) & (kSoftSize - 1)];
    uint32_t off;
    if (e.tag == page || e.tag == (page | asid_key_)) {
        off = va + e.off;
    } else {
        Xlat x;
        if (!translate(va, Acc::Fetch, &x, true, va))
            return nullptr;
        if (watch_any_ && watch_hits(va, 4, Acc::Fetch))
            return nullptr;
        PhysKind k = mem_.decode(x.pa, &off);
        if (k != PhysKind::Ram && k != PhysKind::Rom) {
            char buf[128];
            std::snprintf(buf, sizeof(buf), "instruction fetch at %08x (physical %08x) outside memory", va,
                          x.pa);
            board_.fatal(*this, buf);
            return nullptr;
        }
        if (k == PhysKind::Ram && !x.cached) {
            // Uncached code bypasses the instruction cache and sees memory.
            uncached_insn_ = decode(caches_.fetch_word(off));
            cur_code_off_ = off & ~(kPageSize - 1);
            cur_fetch_tag_ = ~0ull;
            return &uncached_insn_;
        }
        soft_fill(va, Acc::Fetch, x, off);
        if (watch_any_ && watched_page(va)) {
            // Every fetch on a watched page must come back here.
            cur_code_ = caches_.code_page(off)->insn;
            cur_code_off_ = off & ~(kPageSize - 1);
            cur_fetch_tag_ = ~0ull;
            return &cur_code_[(va >> 2) & (kInsnPerPage - 1)];
        }
    }
    cur_code_ = caches_.code_page(off)->insn;
    cur_code_off_ = off & ~(kPageSize - 1);
    cur_fetch_tag_ = page;
    return &cur_code_[(va >> 2) & (kInsnPerPage - 1)];
}

bool Cpu::zero_slide(uint32_t pc) const
{
    if (!kernel_ || !cur_code_)
        return false;
    unsigned i = (pc >> 2) & (kInsnPerPage - 1);
    if (i < 31)
        return false;
    for (unsigned k = 1; k <= 31; k++)
        if (cur_code_[i - k].op != kZero)
            return false;
    return true;
}

// ---------------------------------------------------------------- CP0

uint32_t Cpu::random_read() const
{
    if (wired_ >= kTlbEntries)
        return kTlbEntries - 1;
    uint32_t span = kTlbEntries - wired_;
    return kTlbEntries - 1 - (uint32_t)((icount_ - random_base_) % span);
}

uint32_t Cpu::cause_read() const
{
    uint32_t ip = (core_.sw_ip() << 8) | hw_lines_ | (ti_ ? 0x8000u : 0);
    return (cause_ & ~(0xff00u | kCaTi)) | ip | (ti_ ? (uint32_t)kCaTi : 0u);
}

uint32_t Cpu::mfc0(unsigned reg, unsigned sel)
{
    switch (reg << 3 | (sel & 7)) {
    case 0 << 3: return index_;
    case 1 << 3: return random_read();
    case 2 << 3: return entrylo0_;
    case 3 << 3: return entrylo1_;
    case 4 << 3: return context_;
    case 5 << 3: return pagemask_;
    case 5 << 3 | 1: return core_.pagegrain();
    case 6 << 3: return wired_;
    case 7 << 3: return hwrena_;
    case 8 << 3: return badvaddr_;
    case 9 << 3: return count_read();
    case 10 << 3: return entryhi_;
    case 11 << 3: return compare_;
    case 12 << 3: return status_;
    case 12 << 3 | 1: return intctl_;
    case 13 << 3: return cause_read();
    case 14 << 3: return epc_;
    case 15 << 3: return core_.prid();
    case 15 << 3 | 1: return ebase_;
    case 16 << 3: return config0_;
    case 16 << 3 | 1: return kCp0Config1;
    case 16 << 3 | 2: return kCp0Config2;
    case 16 << 3 | 3: return kCp0Config3;
    case 16 << 3 | 4: return kCp0Config4;
    case 16 << 3 | 5: return kCp0Config5;
    case 16 << 3 | 7: return config7_;
    case 17 << 3: return ll_line_ << 2;  // LLAddr: physical address >> 4 of the line
    case 28 << 3: return taglo_;
    case 28 << 3 | 1: return datalo_;
    case 29 << 3: return taghi_;
    case 29 << 3 | 1: return datahi_;
    case 30 << 3: return errorepc_;
    case 31 << 3: return desave_;
    }
    if (reg == 18 && sel < kWatchPairs)
        return watchlo_[sel];
    if (reg == 19 && sel < kWatchPairs)
        return watchhi_[sel];
    if (reg == 22)
        return sel == 3 ? sel3_ : core_.r22(sel);
    return 0;  // unimplemented registers read as zero
}

void Cpu::mtc0(unsigned reg, unsigned sel, uint32_t v)
{
    switch (reg << 3 | (sel & 7)) {
    case 0 << 3: index_ = (index_ & 0x80000000u) | (v % kTlbEntries); return;
    case 2 << 3: entrylo0_ = v & kEntryLoMask; return;
    case 3 << 3: entrylo1_ = v & kEntryLoMask; return;
    case 4 << 3: context_ = (context_ & 0x007fffffu) | (v & 0xff800000u); return;
    case 5 << 3: pagemask_ = v & 0x1fffe000u; return;
    case 5 << 3 | 1: core_.set_pagegrain(v); return;
    case 6 << 3:
        wired_ = v % kTlbEntries;
        random_base_ = icount_;
        return;
    case 7 << 3: hwrena_ = v & 0xfu; return;
    case 9 << 3:
        if (cause_ & kCaDc)
            count_frozen_ = v;
        else
            count_bias_ = v - (uint32_t)(now() / 2);
        timer_changed();
        return;
    case 10 << 3:
        entryhi_ = v & 0xffffe0ffu;
        asid_key_ = (0x100u | (entryhi_ & 0xffu)) << 2;
        flush_fetch();
        return;
    case 11 << 3:
        compare_ = v;
        ti_ = false;
        timer_changed();
        return;
    case 12 << 3:
        status_ = (status_ & ~kStatusWritable) | (v & kStatusWritable);
        update_mode();
        force_break();
        return;
    case 12 << 3 | 1: intctl_ = 0xe0000000u | (v & 0x3e0u); return;
    case 13 << 3: {
        uint32_t was = cause_;
        uint32_t mask = kCaIv | kCaWp | kCaDc;
        cause_ = (cause_ & ~mask) | (v & mask);
        core_.set_sw_ip((v >> 8) & 3);
        if ((was ^ cause_) & kCaDc) {
            if (cause_ & kCaDc)
                count_frozen_ = (uint32_t)(now() / 2) + count_bias_;
            else
                count_bias_ = count_frozen_ - (uint32_t)(now() / 2);
            timer_changed();
        }
        force_break();
        return;
    }
    case 14 << 3: epc_ = v; return;
    case 15 << 3 | 1: ebase_ = 0x80000000u | (v & 0x3ffff000u) | id_; return;
    case 16 << 3: {
        uint32_t was = config0_;
        config0_ = kCp0Config0Fixed | (v & 7);
        if (was != config0_)
            flush_translations();
        return;
    }
    case 16 << 3 | 7: config7_ = v; return;
    case 28 << 3: taglo_ = v; return;
    case 28 << 3 | 1: datalo_ = v; return;
    case 29 << 3: taghi_ = v; return;
    case 29 << 3 | 1: datahi_ = v; return;
    case 30 << 3: errorepc_ = v; return;
    case 31 << 3: desave_ = v; return;
    }
    if ((reg == 18 || reg == 19) && sel < kWatchPairs) {
        if (reg == 18)
            watchlo_[sel] = v;
        else
            watchhi_[sel] = (watchhi_[sel] & 0x80000000u) | (v & 0x40ff0ff8u) |
                            (watchhi_[sel] & 7 & ~v);  // status bits clear when written 1
        watch_any_ = false;
        for (unsigned i = 0; i < kWatchPairs; i++)
            watch_any_ |= (watchlo_[i] & 7) != 0;
        flush_translations();
        return;
    }
    if (reg == 22) {
        if (sel == 3) {
            uint32_t was = sel3_;
            sel3_ = (id_ << 31) | (v & 0x7fffffffu);
            if ((was ^ sel3_) & 0x1200u)
                flush_translations();
        } else {
            core_.set_r22(sel, v);
        }
    }
}

uint32_t Cpu::cp0(unsigned reg, unsigned sel) const
{
    return const_cast<Cpu *>(this)->mfc0(reg, sel);
}

void Cpu::set_cp0(unsigned reg, unsigned sel, uint32_t v)
{
    // The firmware and the harness set up state the hardware would not let
    // software write directly (BadVAddr, Cause's exception fields).
    switch (reg << 3 | sel) {
    case 8 << 3: badvaddr_ = v; return;
    case 13 << 3:
        cause_ = (cause_ & kCaTi) | (v & ~(0xff00u | kCaTi));
        core_.set_sw_ip((v >> 8) & 3);
        return;
    }
    mtc0(reg, sel, v);
}

bool Cpu::tlb_write(unsigned i)
{
    i %= kTlbEntries;
    TlbEntry n;
    n.pagemask = pagemask_;
    n.hi = entryhi_ & 0xffffe0ffu;
    n.g = entrylo0_ & entrylo1_ & 1;
    n.lo[0] = entrylo0_ & ~1u;
    n.lo[1] = entrylo1_ & ~1u;
    for (unsigned j = 0; j < kTlbEntries; j++) {
        if (j == i)
            continue;
        const TlbEntry &e = tlb_[j];
        uint32_t span = e.pagemask | n.pagemask | 0x1fffu;
        if ((n.hi ^ e.hi) & ~span & 0xffffe000u)
            continue;
        if (!n.g && !e.g && ((n.hi ^ e.hi) & 0xff))
            continue;
        // Two entries would match one address: machine check, entry unwritten.
        status_ |= kStTs;
        exception(kExcMcheck);
        return false;
    }
    const TlbEntry &old = tlb_[i];
    uint32_t span = old.pagemask | 0x1fffu;
    uint32_t first = old.hi & ~span & 0xffffe000u;
    if (span + 1 > 64 * kPageSize) {
        flush_translations();
    } else {
        for (uint32_t va = first; va - first <= span; va += kPageSize) {
            unsigned idx = (va >> kPageShift) & (kSoftSize - 1);
            for (SoftTables *t : {&ktab_, &utab_}) {
                if ((t->read[idx].tag & ~0xfffu) == va)
                    t->read[idx].tag = kNoTag;
                if ((t->write[idx].tag & ~0xfffu) == va)
                    t->write[idx].tag = kNoTag;
                if ((t->fetch[idx].tag & ~0xfffu) == va)
                    t->fetch[idx].tag = kNoTag;
            }
        }
        flush_fetch();
    }
    tlb_[i] = n;
    return true;
}

void Cpu::set_tlb_entry(unsigned i, const TlbEntry &e)
{
    tlb_[i % kTlbEntries] = e;
    flush_translations();
}

void Cpu::tlb_read()
{
    const TlbEntry &e = tlb_[index_ % kTlbEntries];
    pagemask_ = e.pagemask;
    entryhi_ = e.hi;
    asid_key_ = (0x100u | (entryhi_ & 0xffu)) << 2;
    entrylo0_ = e.lo[0] | (e.g ? 1 : 0);
    entrylo1_ = e.lo[1] | (e.g ? 1 : 0);
    flush_fetch();
}

void Cpu::tlb_probe()
{
    uint32_t asid = entryhi_ & 0xff;
    for (unsigned i = 0; i < kTlbEntries; i++) {
        const TlbEntry &e = tlb_[i];
        uint32_t span = e.pagemask | 0x1fffu;
        if (((entryhi_ ^ e.hi) & ~span & 0xffffe000u) == 0 && (e.g || (e.hi & 0xff) == asid)) {
            index_ = i;
            return;
        }
    }
    index_ = 0x80000000u | (index_ & 0x7fffffffu);
}

void Cpu::eret()
{
    if (status_ & kStErl) {
        pc_ = errorepc_;
        status_ &= ~kStErl;
    } else {
        pc_ = epc_;
        status_ &= ~kStExl;
    }
    npc_ = pc_ + 4;
    delay_ = false;
    if (ll_bit_)
        core_.release(id_);
    ll_bit_ = false;
    update_mode();
    force_break();
}

void Cpu::deferred_watch()
{
    // A watch match at exception level waits in Cause.WP until the level is left.
    if ((cause_ & kCaWp) && !(status_ & (kStExl | kStErl)))
        exception(kExcWatch);
}

bool Cpu::do_cache(unsigned op, uint32_t va)
{
    unsigned which = op & 3, kind = op >> 2;
    if (which >= 2)
        return true;  // no secondary or tertiary cache
    if (kind < 4) {
        if (which == 0) {
            if (kind == 0 || (kind == 2 && !(taglo_ & 0xc0)))
                caches_.icache_invalidate_index(va);
            else if (kind == 1)
                taglo_ = 0;
        } else {
            if (kind == 0)
                caches_.dcache_writeback_index(va);
            else if (kind == 1)
                taglo_ = caches_.dcache_tag_at_index(va);
            else if (kind == 2)
                caches_.dcache_discard_index(va);
        }
        return true;
    }
    Xlat x;
    if (!translate(va, Acc::Cache, &x, true, va))
        return false;
    uint32_t off;
    PhysKind k = mem_.decode(x.pa, &off);
    if (k != PhysKind::Ram && k != PhysKind::Rom)
        return true;
    if (which == 0) {
        if (kind == 4)
            caches_.icache_invalidate_line(off);
        else if (kind == 5)
            caches_.fill_line(off);
    } else {
        if (kind == 4)
            caches_.dcache_discard_line(off);
        else if (kind == 5 || kind == 6)
            caches_.dcache_writeback_line(off, kind == 5);
    }
    if (which == 0 && kind == 4)
        flush_fetch();
    return true;
}

bool Cpu::rdhwr(unsigned reg, uint32_t *v)
{
    if (reg > 3)
        return false;  // no user-local register (Config3.ULRI = 0) and nothing else
    if (!kernel_ && !(status_ & kStCu0) && !(hwrena_ & (1u << reg)))
        return false;
    switch (reg) {
    case 0: *v = id_; break;
    case 1: *v = kLineSize; break;
    case 2: *v = count_read(); break;
    case 3: *v = 2; break;
    }
    return true;
}

void Cpu::hostcall(uint32_t code)
{
    board_.firmware()->hostcall(*this, code);
    force_break();
}

// ---------------------------------------------------------------- host access

bool Cpu::read_virt(uint32_t va, void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        uint32_t n = kPageSize - (va & (kPageSize - 1));
        if (n > len)
            n = (uint32_t)len;
        uint32_t pa, off;
        if (!debug_translate(va, Acc::Load, &pa) && !debug_translate(va, Acc::Fetch, &pa))
            return false;
        PhysKind k = mem_.decode(pa, &off);
        if (k != PhysKind::Ram && k != PhysKind::Rom)
            return false;
        std::memcpy(p, mem_.at(off), n);
        va += n;
        p += n;
        len -= n;
    }
    return true;
}

bool Cpu::write_virt(uint32_t va, const void *buf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len) {
        uint32_t n = kPageSize - (va & (kPageSize - 1));
        if (n > len)
            n = (uint32_t)len;
        uint32_t pa, off;
        if (!debug_translate(va, Acc::Cache, &pa))
            return false;
        if (mem_.decode(pa, &off) != PhysKind::Ram)
            return false;
        core_.external_write(off, p, n, true);
        va += n;
        p += n;
        len -= n;
    }
    return true;
}

const uint32_t *Cpu::history(unsigned *n, unsigned *start) const
{
    *n = icount_ < kHistory ? (unsigned)icount_ : kHistory;
    *start = (unsigned)((icount_ - *n) % kHistory);
    return hist_;
}

} // namespace sim
