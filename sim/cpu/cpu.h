#pragma once
// One hardware thread of the QMIPS core (TP0 or TP1): its general registers,
// its CP0, its TLB and its view of the address map.  Each thread is one CPU
// to the kernel.  What the two threads share (PageGrain, the caches, the
// register-22 configuration, the core register block) is in Core.
#include "core/firmware.h"
#include "cpu/insn.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Board;
class Core;
class Caches;
class Memory;
class Translator;

// 32 entries per thread (Config1.MMUSize = 31): each thread has a TLB and a
// Wired register of its own, since the kernel's ASIDs are per CPU.
constexpr unsigned kTlbEntries = 32;
constexpr unsigned kWatchPairs = 4;

enum ExcCode : unsigned {
    kExcInt = 0, kExcMod = 1, kExcTlbl = 2, kExcTlbs = 3, kExcAdel = 4, kExcAdes = 5,
    kExcIbe = 6, kExcDbe = 7, kExcSys = 8, kExcBp = 9, kExcRi = 10, kExcCpu = 11,
    kExcOv = 12, kExcTr = 13, kExcWatch = 23, kExcMcheck = 24,
};
const char *exc_name(unsigned code);

// Status bits.
enum : uint32_t {
    kStIe = 1u << 0, kStExl = 1u << 1, kStErl = 1u << 2, kStKsuMask = 3u << 3, kStUm = 1u << 4,
    kStIm = 0xffu << 8, kStNmi = 1u << 19, kStSr = 1u << 20, kStTs = 1u << 21, kStBev = 1u << 22,
    kStCu0 = 1u << 28, kStCu1 = 1u << 29,
};
// Cause bits.
enum : uint32_t {
    kCaBd = 1u << 31, kCaTi = 1u << 30, kCaCeShift = 28, kCaDc = 1u << 27, kCaIv = 1u << 23,
    kCaWp = 1u << 22,
};

struct TlbEntry {
    uint32_t pagemask = 0;  // bits 28:13
    uint32_t hi = 0;        // VPN2 31:13, ASID 7:0
    uint32_t lo[2] = {};    // as EntryLo, without G
    bool g = false;
};

// A translation cache slot: a 4 KiB virtual page with the memory offset it
// lands at (host = memory base + va + off).  tag = page for translations that
// hold for any ASID, page | (0x100 | ASID) << 2 otherwise: bits 0 and 1 stay
// clear, so an unaligned address (which keeps its low bits in the compare)
// never hits.  kNoTag never matches.
struct SoftEntry {
    uint32_t tag;
    uint32_t off;
};
constexpr unsigned kSoftBits = 10, kSoftSize = 1u << kSoftBits;
constexpr uint32_t kNoTag = 0xffffffffu;

// Whether slot `e` translates `page` for any ASID or for the current one
// (`akey`, the tag bits of the ASID in EntryHi).
inline bool soft_hit(const SoftEntry &e, uint32_t page, uint32_t akey)
{
    return e.tag == page || e.tag == (page | akey);
}

struct SoftTables {
    SoftEntry read[kSoftSize];
    SoftEntry write[kSoftSize];
    SoftEntry fetch[kSoftSize];
    void flush();
};

// Cache: a hit-type cache operation, translated like a load but with no
// read or execute inhibit check.
enum class Acc : uint8_t { Load, Store, Fetch, Cache };

struct Xlat {
    uint32_t pa = 0;
    bool cached = true;
    bool any_asid = true;  // unmapped segment or global entry
    bool writable = true;  // TLB dirty bit (always for unmapped segments)
    bool read_inhibit = false, exec_inhibit = false;
    bool mapped = false;
};

constexpr unsigned kHistory = 512;  // instructions kept for the fatal-state report

class Cpu final : public GuestThread {
public:
    Cpu(Board &board, Core &core, Memory &mem, Caches &caches, unsigned id);
    ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    // Runs hot blocks as host code (where the host has a translator); the
    // interpreter stays the reference and runs whatever is not translated.
    void set_translate(bool on);
    bool translating() const { return xl_ != nullptr; }
    // How many times a block runs before it is translated (tests use 1).
    void set_translate_hot_runs(unsigned runs);
    uint64_t blocks_translated() const;

    // GuestThread.
    unsigned id() const override { return id_; }
    uint32_t gpr(unsigned n) const override { return n && n < 32 ? r_[n] : 0; }
    void set_gpr(unsigned n, uint32_t v) override { if (n && n < 32) r_[n] = v; }
    uint32_t pc() const override { return pc_; }
    void set_pc(uint32_t pc) override;
    uint32_t cp0(unsigned reg, unsigned sel) const override;
    void set_cp0(unsigned reg, unsigned sel, uint32_t v) override;
    bool read_virt(uint32_t va, void *buf, size_t len) override;
    bool write_virt(uint32_t va, const void *buf, size_t len) override;

    // Hardware reset of this thread: CP0 and TLB to their reset state, PC at
    // the reset vector chosen by the thread's reset-vector control word.
    void reset();
    // Execution.  run() executes up to max instructions and returns how many;
    // it stops early on WAIT, on a CP0 change that may unmask an interrupt, on
    // a device access and when the board asks it to.
    uint64_t run(uint64_t max);
    uint64_t run_checked(uint64_t max);  // with breakpoints, stop address, tracing
    // Stops the running batch after the current instruction.
    void force_break() { stop_at_ = icount_; }

    // Interrupts.
    bool interrupt_deliverable() const;
    bool wake_pending() const;  // what ends a WAIT: a pending line enabled in IM
    void take_interrupt();
    // Takes a watch exception held back at exception level, once it is left.
    void deferred_watch();
    void set_hw_line(unsigned ip, bool level);
    void timer_changed();  // Count, Compare or the clock changed: re-arm the match

    // State for the scheduler.
    bool in_reset() const { return in_reset_; }
    void hold_in_reset(bool hold);
    bool waiting() const { return waiting_; }
    void wake() { waiting_ = false; }
    uint64_t instructions() const { return icount_; }
    void begin_batch(uint64_t tick0, unsigned div) { tick0_ = tick0; icount0_ = icount_; div_ = div; }
    uint64_t batch_now() const { return tick0_ + (icount_ - icount0_) * div_; }
    uint64_t now() const;

    // Harness and debugger access.
    uint32_t hi() const { return hi_; }
    uint32_t lo() const { return lo_; }
    void set_hi(uint32_t v) { hi_ = v; }
    void set_lo(uint32_t v) { lo_ = v; }
    bool in_delay_slot() const { return delay_; }
    // The interpreter looks for the stop address when a block starts in
    // the page that holds it, and ends the blocks there before it.
    void set_stop_pc(uint32_t pc, bool on)
    {
        stop_pc_ = pc;
        stop_pc_on_ = on;
    }
    bool stopped_at_pc() const { return hit_stop_pc_; }
    void clear_stop_hit() { hit_stop_pc_ = false; }
    // The addresses of the last instructions executed (at most kHistory),
    // oldest first.
    std::vector<uint32_t> history() const;
    std::string last_exception() const;
    // Reads memory as the debugger sees it (translation without exceptions).
    bool debug_translate(uint32_t va, Acc acc, uint32_t *pa) const;
    bool kernel_mode() const { return kernel_; }
    const TlbEntry &tlb_entry(unsigned i) const { return tlb_[i % kTlbEntries]; }
    // Writes an entry as TLBWI would, without the duplicate check (for the
    // harness and the tests that set up mappings).
    void set_tlb_entry(unsigned i, const TlbEntry &e);
    uint64_t exceptions_taken() const { return exc_total_; }

    // The core changed something every thread's translations depend on.
    void flush_translations();
    void flush_fetch() { cur_fetch_tag_ = ~0ull; }

    // Translated code's call before a store to a line whose flags ask for
    // bookkeeping (the strict cache model only).
    static void jit_before_store(Cpu *cpu, uint32_t off, uint32_t size);

    // The other thread or a bus master stored to the line this thread reserved.
    void lose_reservation() { ll_bit_ = false; }
    uint32_t ll_line() const { return ll_line_; }
    bool ll_bit() const { return ll_bit_; }

private:
    friend class Board;
    template <bool kChecked> uint64_t run_loop(uint64_t max);
    bool fetch_page();

    // Memory access.  The fast paths are in exec.cpp; these are the slow ones,
    // which translate, raise exceptions and fill the translation caches.
    template <typename T> bool ld(uint32_t va, uint32_t *v);
    template <typename T> bool st(uint32_t va, uint32_t v);
    bool ld_word(uint32_t aligned, uint32_t report_va, uint32_t *v);
    bool st_word_masked(uint32_t aligned, uint32_t report_va, uint32_t v, uint32_t bytemask);
    const Insn *fetch_slow();
    bool load_slow(uint32_t va, unsigned size, uint32_t *v, uint32_t report_va, uint32_t *offp = nullptr);
    bool store_slow(uint32_t va, unsigned size, uint32_t v, uint32_t bytemask, uint32_t report_va);
    bool store_line(uint32_t off, const void *src, unsigned size);
    bool translate(uint32_t va, Acc acc, Xlat *x, bool raise, uint32_t report_va);
    bool tlb_lookup(uint32_t va, Acc acc, Xlat *x, bool raise, uint32_t report_va) const;
    void soft_fill(uint32_t va, Acc acc, const Xlat &x, uint32_t off);
    bool watch_hits(uint32_t va, unsigned size, Acc acc);
    bool watched_page(uint32_t va) const;
    bool phys_read(uint32_t pa, unsigned size, uint32_t *v, uint32_t va);
    bool phys_write(uint32_t pa, unsigned size, uint32_t v, uint32_t bytemask, uint32_t va);

    // Exceptions.
    void exception(unsigned code, unsigned ce = 0, bool refill = false);
    void tlb_exception(unsigned code, uint32_t va, bool refill);
    void address_error(uint32_t va, bool store);
    uint32_t vector_base(bool bev) const;

    // CP0.
    uint32_t mfc0(unsigned reg, unsigned sel);
    void mtc0(unsigned reg, unsigned sel, uint32_t v);
    void update_mode();
    uint32_t cause_read() const;
    uint32_t count_read() const;
    uint32_t random_read() const;
    bool tlb_write(unsigned index);
    void tlb_read();
    void tlb_probe();
    void eret();
    bool cop0_usable() const { return kernel_ || (status_ & kStCu0); }
    bool do_cache(unsigned op, uint32_t va);
    bool rdhwr(unsigned reg, uint32_t *v);
    void hostcall(uint32_t code);

    void note_exception(unsigned code, uint32_t badva);

    // General registers; r_[32] is the sink for writes to $0.
    uint32_t r_[33] = {};
    Board &board_;
    Core &core_;
    Memory &mem_;
    Caches &caches_;
    const unsigned id_;
    uint8_t *mem_base_;
    uint8_t *flags_;

    uint32_t hi_ = 0, lo_ = 0;
    uint32_t pc_ = 0, npc_ = 4;
    bool delay_ = false;
    uint64_t icount_ = 0, stop_at_ = 0;
    uint64_t tick0_ = 0, icount0_ = 0;
    unsigned div_ = 1;

    // Mode and translation caches.
    bool kernel_ = true;
    uint32_t asid_key_ = 0x400;
    SoftTables *tables_;
    SoftTables ktab_, utab_;
    static SoftTables *none();  // never filled: every access takes the slow path
    uint64_t cur_fetch_tag_ = ~0ull;
    const Insn *cur_code_ = nullptr;
    uint32_t cur_code_off_ = 0;  // memory offset of the current code page
    Insn uncached_insn_{};       // an instruction fetched past the instruction cache
    bool zero_slide(uint32_t pc) const;

    // CP0.
    TlbEntry tlb_[kTlbEntries];
    uint32_t index_ = 0, entrylo0_ = 0, entrylo1_ = 0, context_ = 0, pagemask_ = 0, wired_ = 0;
    uint64_t random_base_ = 0;
    uint32_t hwrena_ = 0, badvaddr_ = 0, entryhi_ = 0, compare_ = 0, status_ = 0, cause_ = 0;
    uint32_t epc_ = 0, errorepc_ = 0, ebase_ = 0, config0_ = 0, config7_ = 0;
    uint32_t intctl_ = 0, taglo_ = 0, taghi_ = 0, datalo_ = 0, datahi_ = 0, desave_ = 0;
    uint32_t watchlo_[kWatchPairs] = {}, watchhi_[kWatchPairs] = {};
    bool watch_any_ = false;
    uint32_t count_bias_ = 0, count_frozen_ = 0;
    uint64_t count_ticks_ = 2;  // time-base cycles per Count increment
    uint32_t sel3_ = 0;  // register 22 select 3 (per thread)
    uint32_t hw_lines_ = 0;  // IP2..IP6 from the SoC, in Cause bit positions 10..14
    bool ti_ = false;
    uint64_t timer_event_ = 0;

    bool in_reset_ = false, waiting_ = false;
    bool ll_bit_ = false;
    uint32_t ll_line_ = 0;

    Translator *xl_ = nullptr;

    uint32_t stop_pc_ = 0;
    bool stop_pc_on_ = false, hit_stop_pc_ = false;

    // Where each block began and at which instruction count: the
    // addresses in between follow in a straight line.
    struct BlockStart {
        uint32_t pc;
        uint64_t icount;
    };
    BlockStart hist_[kHistory] = {};
    unsigned hist_pos_ = 0;

    // Exception bookkeeping for loop detection and reports.
    uint32_t last_exc_code_ = 0, last_exc_epc_ = 0, last_exc_badva_ = 0;
    uint64_t last_exc_icount_ = 0, exc_repeats_ = 0, exc_total_ = 0;
    uint32_t last_exc_pc_ = 0;
};

} // namespace sim
