// The thread itself: construction, reset, the PC and the mode that selects its
// translation caches.
#include "cpu/cpu.h"
#include "cpu/translate.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/config_regs.h"
#include "cpu/core.h"

namespace sim {

// Marks every slot of all three tables with kNoTag, which soft_hit never matches, so after a flush
// every load, store and fetch through these tables misses and takes the slow path.
void SoftTables::flush()
{
    for (auto &e : read)
        e.tag = kNoTag;
    for (auto &e : write)
        e.tag = kNoTag;
    for (auto &e : fetch)
        e.tag = kNoTag;
}

// Builds one shared table set on first use, flushes it and never fills it. update_mode points
// tables_ here for modes whose accesses must always miss.
SoftTables *Cpu::none()
{
    static SoftTables *t = [] {
        auto *n = new SoftTables;
        n->flush();
        return n;
    }();
    return t;
}

// tables_ starts at the never-filled set, so every access misses until update_mode runs. Both
// per-mode tables are flushed here so that whichever one is chosen later holds no stale tags.
Cpu::Cpu(Board &board, Core &core, Memory &mem, Caches &caches, unsigned id)
    : board_(board), core_(core), mem_(mem), caches_(caches), id_(id), mem_base_(mem.base()),
      flags_(caches.flags()), tables_(none())
{
    ktab_.flush();
    utab_.flush();
    set_translate(board.config().translate);
    count_ticks_ = board.count_ticks();
}

Cpu::~Cpu()
{
    delete xl_;
}

void Cpu::set_translate(bool on)
{
    // A translator is created only if none exists and the host supports one. When
    // Translator::available() is false, xl_ stays null and translating() reports false.
    if (on && !xl_ && Translator::available()) {
        xl_ = new Translator(caches_.strict());
    } else if (!on && xl_) {
        delete xl_;
        xl_ = nullptr;
    }
}

void Cpu::jit_before_store(Cpu *cpu, uint32_t off, uint32_t size)
{
    // This is static because translated code passes the Cpu pointer explicitly. It forwards the
    // store to the core with this thread's id and true.
    cpu->core_.before_store(off, size, cpu->id_, true);
}

void Cpu::set_translate_hot_runs(unsigned runs)
{
    if (xl_)
        xl_->set_hot_runs(runs);
}

uint64_t Cpu::blocks_translated() const
{
    return xl_ ? xl_->translated() : 0;
}

uint64_t Cpu::now() const
{
    return board_.time();
}

void Cpu::hold_in_reset(bool hold)
{
    in_reset_ = hold;
    // Holding a thread in reset clears WAIT and ends the running batch after the current
    // instruction.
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
    // ErrorEPC takes the PC from before the reset, since pc_ moves to the reset vector only
    // further down.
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
        // Every WatchHi except the last has bit 31 set. With four pairs, pairs 0 to 2 read
        // 0x80000000 and pair 3 reads 0.
        watchhi_[i] = i + 1 < kWatchPairs ? 0x80000000u : 0;
    }
    watch_any_ = false;
    count_frozen_ = 0;
    sel3_ = id_ << 31;
    // The TLB comes up with distinct entries in the unmapped kernel segment,
    // which never match; software still initialises it before use.
    for (unsigned i = 0; i < kTlbEntries; i++)
        tlb_[i] = TlbEntry{0, 0x80000000u + i * 0x2000u, {0, 0}, false};
    // A reservation held at reset is released through the core before the local flag is cleared.
    if (ll_bit_)
        core_.release(id_);
    ll_bit_ = false;
    waiting_ = false;
    delay_ = false;
    pc_ = core_.reset_vector(id_);
    npc_ = pc_ + 4;
    exc_repeats_ = 0;
    // The order matters: flush first, then update_mode picks tables from the reset Status (ERL
    // set, so none()), then the timer is re-armed.
    flush_translations();
    update_mode();
    timer_changed();
}

void Cpu::set_pc(uint32_t pc)
{
    // The pending delay slot and WAIT are dropped, and the fetch page is invalidated so the next
    // fetch is translated at the new address. The batch is also broken.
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
    // Example: Status 0x10 (KSU 2, EXL and ERL clear) selects user mode and utab_. KSU 1 is
    // supervisor mode and selects none().
    kernel_ = exl || erl || ksu == 0;
    if (erl)
        tables_ = none();  // kuseg is unmapped while ERL is set: nothing is cached
    else if (kernel_)
        tables_ = &ktab_;
    else if (ksu == 2)
        tables_ = &utab_;
    else
        tables_ = none();  // supervisor mode takes the slow path every time
    // The cached code page may have been mapped under the previous mode, so it is dropped.
    flush_fetch();
}

bool Cpu::zero_slide(uint32_t pc) const
{
    // Only kernel mode with a current code page qualifies. i is pc's index within the page.
    if (!kernel_ || !cur_code_)
        return false;
    unsigned i = (pc >> 2) & (kInsnPerPage - 1);
    // All 31 preceding words must lie on the same page. For example, i = 40 checks words 9 through
    // 39, and any i below 31 returns false.
    if (i < 31)
        return false;
    for (unsigned k = 1; k <= 31; k++)
        if (cur_code_[i - k].op != kZero)
            return false;
    return true;
}

} // namespace sim
