// The interpreter.  Instructions come pre-decoded from the instruction-cache
// model, which also keeps the length of each basic block; the limit, the
// fetch tag and the history are looked at once per block.  Loads and stores
// go through the thread's translation cache and only fall back to the full
// translation when it misses.  No call per instruction on the common paths.
#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"
#include "cpu/cpu.h"
#include "cpu/translate.h"

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace sim {

template <typename T> inline bool Cpu::ld(uint32_t va, uint32_t *v)
{
    if (va & (sizeof(T) - 1)) {
        address_error(va, false);
        return false;
    }
    const SoftEntry &e = tables_->read[(va >> kPageShift) & (kSoftSize - 1)];
    uint32_t page = va & ~(kPageSize - 1);
    if (soft_hit(e, page, asid_key_)) [[likely]] {
        T t;
        std::memcpy(&t, mem_base_ + (uint32_t)(va + e.off), sizeof(T));
        *v = t;
        return true;
    }
    return load_slow(va, sizeof(T), v, va);
}

template <typename T> inline bool Cpu::st(uint32_t va, uint32_t v)
{
    if (va & (sizeof(T) - 1)) {
        address_error(va, true);
        return false;
    }
    const SoftEntry &e = tables_->write[(va >> kPageShift) & (kSoftSize - 1)];
    uint32_t page = va & ~(kPageSize - 1);
    if (soft_hit(e, page, asid_key_)) [[likely]] {
        uint32_t off = va + e.off;
        T t = (T)v;
        if ((flags_[off >> kLineShift] & caches_.store_mask()) == caches_.store_value()) [[likely]] {
            std::memcpy(mem_base_ + off, &t, sizeof(T));
            return true;
        }
        return store_line(off, &t, sizeof(T));
    }
    return store_slow(va, sizeof(T), v, (1u << sizeof(T)) - 1, va);
}

bool Cpu::ld_word(uint32_t aligned, uint32_t report_va, uint32_t *v)
{
    const SoftEntry &e = tables_->read[(aligned >> kPageShift) & (kSoftSize - 1)];
    uint32_t page = aligned & ~(kPageSize - 1);
    if (soft_hit(e, page, asid_key_)) {
        std::memcpy(v, mem_base_ + (uint32_t)(aligned + e.off), 4);
        return true;
    }
    return load_slow(aligned, 4, v, report_va);
}

bool Cpu::st_word_masked(uint32_t aligned, uint32_t report_va, uint32_t v, uint32_t bytemask)
{
    const SoftEntry &e = tables_->write[(aligned >> kPageShift) & (kSoftSize - 1)];
    uint32_t page = aligned & ~(kPageSize - 1);
    if (soft_hit(e, page, asid_key_)) {
        uint32_t off = aligned + e.off;
        if ((flags_[off >> kLineShift] & caches_.store_mask()) != caches_.store_value())
            core_.before_store(off, 4, id_, true);
        for (unsigned i = 0; i < 4; i++)
            if (bytemask & (1u << i))
                mem_base_[off + i] = (uint8_t)(v >> (8 * i));
        return true;
    }
    return store_slow(aligned, 4, v, bytemask, report_va);
}

uint64_t Cpu::run(uint64_t max)
{
    return run_loop<false>(max);
}

uint64_t Cpu::run_checked(uint64_t max)
{
    return run_loop<true>(max);
}

template <bool kChecked> uint64_t Cpu::run_loop(uint64_t max)
{
    // Threaded dispatch: every handler ends in a jump of its own through
    // this table, so the branch predictor sees each handler's successors.
    static void *const kHandlers[kOpCount] = {
#define SIM_OP_LABEL(n) &&op_##n,
        SIM_OPS(SIM_OP_LABEL)
#undef SIM_OP_LABEL
    };
    const uint64_t start = icount_;
    stop_at_ = icount_ + max;
    // The registers through `this`, which stays in a host register: a
    // pointer of their own would be one more value to keep, and spill.
#define R r_
    uint8_t *const mem = mem_base_;
    uint8_t *const lflags = flags_;
    const uint8_t smask = caches_.store_mask(), sval = caches_.store_value();
    // The loop state lives in locals: guest stores and register writes could
    // alias the members, which would make the compiler reload them after
    // every instruction.  OUT() hands them to out-of-line code, IN() takes
    // back whatever that code changed (PC, mode, translation tables...).
    uint32_t pc = pc_, npc = npc_;
    bool delay = delay_;
    uint64_t ic = icount_;
    SoftTables *tab = tables_;
    uint32_t akey = asid_key_;
    uint64_t ftag = cur_fetch_tag_;
    const Insn *code = cur_code_;
    uint64_t limit = stop_at_;
    // The fetch tag of the page holding the stop address (none when off:
    // a tag is never ~0).
    Translator *const xl = xl_;
    JitState jstate;
    JitState *const js = &jstate;
    if (xl) {
        static_assert(sizeof(BlockStart) == 16 && offsetof(BlockStart, icount) == 8);
        jstate.cpu = this;
        jstate.r = R;
        jstate.hi = &hi_;
        jstate.lo = &lo_;
        jstate.mem = mem;
        jstate.flags = lflags;
        jstate.hist = hist_;
        jstate.smask = smask;
        jstate.sval = sval;
        jstate.pages = caches_.code_pages();
        jstate.table = xl->table();
    }
    const uint64_t stop_tag = stop_pc_on_ ? (uint64_t)(stop_pc_ & ~(kPageSize - 4)) : ~0ull;
    // The block being run: `in` is its current instruction, `bin` its
    // first, which is at address `bpc` and instruction count `bic`; at
    // `bend` control goes back to block_entry, which checks the limit,
    // fetches and records the block in the history.  Within a block the
    // instructions follow each other in one code page, so the PC and the
    // count of the current instruction follow from `in` and are only
    // worked out where a handler needs them.  `pc`, `ic` and `npc` are
    // exact at block boundaries only; in between, only a branch sets `npc`
    // (its successor after the delay slot) and `delay`.
    const Insn *in = nullptr, *bin = nullptr, *bend = nullptr;
    uint32_t bpc = pc;
    uint64_t bic = ic, nrun = 0;
#define PC() (bpc + (uint32_t)(((uintptr_t)in - (uintptr_t)bin) >> 2))
#define IC() (bic + (uint64_t)(in - bin))
// The operands, loaded where a handler uses them.
#define RS R[in->rs]
#define RT R[in->rt]
#define RD R[in->rd]
#define IMM in->imm
// Hands the state at the current instruction to out-of-line code.
#define OUT()                              \
    {                                      \
        pc_ = PC();                        \
        npc_ = delay ? npc : pc_ + 4;      \
        delay_ = delay;                    \
        icount_ = IC();                    \
    }
// The same at a block boundary, from the boundary's own state.
#define OUT_AT()                           \
    {                                      \
        pc_ = pc;                          \
        npc_ = delay ? npc : pc + 4;       \
        delay_ = delay;                    \
        icount_ = ic;                      \
    }
// Takes back what out-of-line code may have changed (mode, translation
// tables, limit; the PC where the handler goes on to block_entry).
#define IN()                        \
    {                               \
        npc = npc_;                 \
        delay = delay_;             \
        tab = tables_;              \
        akey = asid_key_;           \
        ftag = cur_fetch_tag_;      \
        code = cur_code_;           \
        limit = stop_at_;           \
    }
// Goes on at the PC out-of-line code left, one instruction later.
#define RESUME()                    \
    {                               \
        pc = pc_;                   \
        npc = npc_;                 \
        delay = delay_;             \
        ic = icount_ + 1;           \
        goto block_entry;           \
    }
// CALL(expr): an out-of-line step that may read or change the thread.  It
// ends the block after the current instruction: the step may have moved
// the limit, the mode or the mapping of the code.
#define CALL(expr)              \
    ({                          \
        OUT();                  \
        auto call_r_ = (expr);  \
        IN();                   \
        bend = in + 1;          \
        call_r_;                \
    })
#define CALLV(expr)       \
    {                     \
        OUT();            \
        expr;             \
        IN();             \
        bend = in + 1;    \
    }
#define DISPATCH() goto *kHandlers[in->op]
// SEQ: the instruction is done; the next one in the block, or block_end.
#define SEQ()                       \
    {                               \
        if (++in == bend)           \
            goto block_end;         \
        DISPATCH();                 \
    }
// BRANCH: a branch or jump; the delay slot runs next, then `target`.  A
// block ends with the delay slot, unless the slot is not in it (the end of
// the page or of the cached lines, the limit, or a branch in a delay slot):
// then the slot starts the next block.
#define BRANCH(cond, target)                                  \
    {                                                         \
        if (in + 1 == bend) [[unlikely]] {                    \
            uint32_t p_ = delay ? npc : PC() + 4;             \
            npc = (cond) ? (target) : p_ + 4;                 \
            pc = p_;                                          \
            ic = IC() + 1;                                    \
            delay = true;                                     \
            goto block_entry;                                 \
        }                                                     \
        npc = (cond) ? (target) : PC() + 8;                   \
        delay = true;                                         \
        SEQ();                                                \
    }
// BRANCH_LIKELY: the delay slot is skipped when the branch is not taken.
#define BRANCH_LIKELY(cond, target)                 \
    {                                               \
        if (cond)                                   \
            BRANCH(true, target)                    \
        pc = (delay ? npc : PC() + 4) + 4;          \
        ic = IC() + 1;                              \
        delay = false;                              \
        goto block_entry;                           \
    }
// EXC: the instruction raised an exception; the PC is at the vector already.
#define EXC() RESUME()
// RAISE(...): take an exception at the current instruction.
#define RAISE(...)                    \
    {                                 \
        OUT();                        \
        exception(__VA_ARGS__);       \
        IN();                         \
        EXC()                         \
    }
#define NEED_CP0()                          \
    if (!cop0_usable()) [[unlikely]]        \
        RAISE(kExcCpu, 0)
// Loads and stores: the translation-cache hit inline, the rest out of line.
#define LOAD(T, va, dst)                                                              \
    {                                                                                 \
        uint32_t va_ = (va);                                                          \
        const SoftEntry &e_ = tab->read[(va_ >> kPageShift) & (kSoftSize - 1)];       \
        uint32_t pg_ = va_ & ~(kPageSize - sizeof(T));                                \
        if (soft_hit(e_, pg_, akey)) [[likely]] {                                     \
            T t_;                                                                     \
            std::memcpy(&t_, mem + (uint32_t)(va_ + e_.off), sizeof(T));              \
            dst = t_;                                                                 \
        } else {                                                                      \
            uint32_t v_;                                                              \
            if (!CALL(ld<T>(va_, &v_)))                                               \
                EXC()                                                                 \
            dst = (T)v_;                                                              \
        }                                                                             \
    }
#define STORE(T, va, val)                                                             \
    {                                                                                 \
        uint32_t va_ = (va);                                                          \
        uint32_t v_ = (val);                                                          \
        const SoftEntry &e_ = tab->write[(va_ >> kPageShift) & (kSoftSize - 1)];      \
        uint32_t pg_ = va_ & ~(kPageSize - sizeof(T));                                \
        uint32_t off_ = va_ + e_.off;                                                 \
        if (soft_hit(e_, pg_, akey) &&                                                \
            (lflags[off_ >> kLineShift] & smask) == sval) [[likely]] {               \
            T t_ = (T)v_;                                                             \
            std::memcpy(mem + off_, &t_, sizeof(T));                                  \
        } else if (!CALL(st<T>(va_, v_))) {                                           \
            EXC()                                                                     \
        }                                                                             \
    }

    goto block_entry;
block_end:
    // The block ran to its end: after a branch's delay slot the branch's
    // successor, else the next address.
    ic = IC();
    if (delay) {
        pc = npc;
        delay = false;
    } else {
        pc = PC();
    }
block_entry:
    if (ic >= limit)
        goto out;
    if ((uint64_t)(pc & ~(kPageSize - 4)) == ftag) [[likely]] {  // also catches unaligned PCs
        in = code + ((pc >> 2) & (kInsnPerPage - 1));
    } else {
        if (stop_pc_on_ && pc == stop_pc_) [[unlikely]] {
            hit_stop_pc_ = true;
            goto out;
        }
        OUT_AT();
        in = fetch_slow();
        IN();
        pc = pc_;
        if (!in) {
            ic++;
            goto block_entry;
        }
        if ((uint64_t)(pc & ~(kPageSize - 4)) != ftag) {
            // Not from a tagged page (uncached, watched): one at a time.
            nrun = 1;
            goto have_block;
        }
    }
    {
        uint64_t n = limit - ic;
        if (ftag == stop_tag) [[unlikely]] {
            // A block in the stop address's page ends before the address.
            if (pc == stop_pc_) {
                hit_stop_pc_ = true;
                goto out;
            }
            if (stop_pc_ > pc && (stop_pc_ - pc) / 4 < n)
                n = (stop_pc_ - pc) / 4;
        }
        nrun = in->run < n ? in->run : n;
        if constexpr (!kChecked) {
            // A whole block (so not one that holds the stop address), not a
            // delay slot: the translation runs it (or its first part, the
            // interpreter going on from where it left) and the blocks it
            // chains to in this page.
            if (xl && !delay && nrun == in->run) {
                const void *body = xl->lookup(in, pc, reinterpret_cast<const CodePage *>(code));
                static_assert(offsetof(CodePage, insn) == 0);
                if (body) {
                    BlockStart &h = hist_[hist_pos_];
                    if (h.icount != ic) {
                        hist_pos_ = (hist_pos_ + 1) & (kHistory - 1);
                        hist_[hist_pos_] = {pc, ic};
                    } else {
                        h.pc = pc;
                    }
                    js->tab = tab;
                    js->akey = akey;
                    js->budget = limit - ic;
                    js->ic0 = ic;
                    js->hist_pos = hist_pos_;
                    js->stop = stop_pc_on_ ? stop_pc_ : 3;  // unaligned: never a block's start
                    const CodePage *cp = reinterpret_cast<const CodePage *>(code);
                    js->code = cp;
                    ic += xl->run(js, body);
                    hist_pos_ = js->hist_pos;
                    if (js->code != cp) {
                        // It went on in another page, fetched as fetch_slow's fast path does.
                        code = cur_code_ = js->code->insn;
                        cur_code_off_ = js->code_off;
                        ftag = cur_fetch_tag_ = js->fetch_tag;
                    }
                    pc = js->pc;
                    npc = js->npc;
                    delay = js->delay != 0;
                    if (js->link)
                        xl->link(js);
                    if (js->done)
                        goto block_entry;
                    // Within the block the translation left, in the page it left in.
                    in = code + ((pc >> 2) & (kInsnPerPage - 1));
                    bin = in;
                    bpc = pc;
                    bic = ic;
                    bend = in + js->left;
                    DISPATCH();
                }
            }
        }
    }
have_block:
    // A delay slot ends the block it starts: what follows is the target.
    if (delay)
        nrun = 1;
    if constexpr (kChecked) {
        nrun = 1;
        if (in->op != kFill) {
            OUT_AT();
            bool stop = board_.before_insn(*this, *in);
            IN();
            if (stop) {
                pc = pc_;
                goto out;
            }
        }
    }
    {
        BlockStart &h = hist_[hist_pos_];
        if (h.icount != ic) {
            hist_pos_ = (hist_pos_ + 1) & (kHistory - 1);
            hist_[hist_pos_] = {pc, ic};
        } else {
            h.pc = pc;
        }
    }
    bin = in;
    bpc = pc;
    bic = ic;
    bend = in + nrun;
    DISPATCH();

    op_Fill:
        // Not an instruction: fill the line, then dispatch the filled word
        // as a block of its own (the line's blocks are new).
        pc = PC();
        ic = IC();
        caches_.fill_line(cur_code_off_ + (pc & (kPageSize - 1)));
        goto block_entry;
    op_Zero: {
        // Most zero words are the nops of delay slots: only one that follows
        // another zero word can end a slide, so the full look is out of line.
        uint32_t at = PC();
        unsigned idx = (at >> 2) & (kInsnPerPage - 1);
        if (idx >= 31 && code && code[idx - 1].op == kZero && zero_slide(at)) [[unlikely]] {
            uint32_t from = at;
            for (unsigned i = idx; i > 0 && code[i - 1].op == kZero; i--)
                from -= 4;
            char buf[96];
            std::snprintf(buf, sizeof(buf), "executing zero-filled memory (from %08x)", from);
            OUT();
            icount_++;
            board_.fatal(*this, buf);
            IN();
            pc = pc_;
            ic = icount_;
            goto out;
        }
        SEQ();
    }
    op_Nop:
    op_Sync:
    op_Pref:
        SEQ();
    op_Ri: RAISE(kExcRi);
    op_Cpu1: RAISE(kExcCpu, 1);
    op_Cpu2: RAISE(kExcCpu, 2);
    op_Cpu3: RAISE(kExcCpu, 3);

    op_Sll: RD = RT << in->sa; SEQ();
    op_Srl: RD = RT >> in->sa; SEQ();
    op_Sra: RD = (uint32_t)((int32_t)RT >> in->sa); SEQ();
    op_Rotr: RD = std::rotr(RT, in->sa); SEQ();
    op_Sllv: RD = RT << (RS & 31); SEQ();
    op_Srlv: RD = RT >> (RS & 31); SEQ();
    op_Srav: RD = (uint32_t)((int32_t)RT >> (RS & 31)); SEQ();
    op_Rotrv: RD = std::rotr(RT, (int)(RS & 31)); SEQ();
    op_Movz: if (RT == 0) RD = RS; SEQ();
    op_Movn: if (RT != 0) RD = RS; SEQ();
    op_Mfhi: RD = hi_; SEQ();
    op_Mthi: hi_ = RS; SEQ();
    op_Mflo: RD = lo_; SEQ();
    op_Mtlo: lo_ = RS; SEQ();
    op_Mult: {
        int64_t p = (int64_t)(int32_t)RS * (int32_t)RT;
        lo_ = (uint32_t)p;
        hi_ = (uint32_t)((uint64_t)p >> 32);
        SEQ();
    }
    op_Multu: {
        uint64_t p = (uint64_t)RS * RT;
        lo_ = (uint32_t)p;
        hi_ = (uint32_t)(p >> 32);
        SEQ();
    }
    op_Div:
        if (RT == 0) {
            // Unpredictable on the architecture; this core leaves the
            // dividend in HI and -1 or 1 in LO.
            hi_ = RS;
            lo_ = (int32_t)RS >= 0 ? 0xffffffffu : 1;
        } else if (RS == 0x80000000u && RT == 0xffffffffu) {
            lo_ = 0x80000000u;
            hi_ = 0;
        } else {
            lo_ = (uint32_t)((int32_t)RS / (int32_t)RT);
            hi_ = (uint32_t)((int32_t)RS % (int32_t)RT);
        }
        SEQ();
    op_Divu:
        if (RT == 0) {
            hi_ = RS;
            lo_ = 0xffffffffu;
        } else {
            lo_ = RS / RT;
            hi_ = RS % RT;
        }
        SEQ();
    op_Add: {
        uint32_t s = RS + RT;
        if (((RS ^ s) & (RT ^ s)) >> 31)
            RAISE(kExcOv);
        RD = s;
        SEQ();
    }
    op_Addu: RD = RS + RT; SEQ();
    op_Sub: {
        uint32_t s = RS - RT;
        if (((RS ^ RT) & (RS ^ s)) >> 31)
            RAISE(kExcOv);
        RD = s;
        SEQ();
    }
    op_Subu: RD = RS - RT; SEQ();
    op_And: RD = RS & RT; SEQ();
    op_Or: RD = RS | RT; SEQ();
    op_Xor: RD = RS ^ RT; SEQ();
    op_Nor: RD = ~(RS | RT); SEQ();
    op_Slt: RD = (int32_t)RS < (int32_t)RT; SEQ();
    op_Sltu: RD = RS < RT; SEQ();
    op_Move: RD = RS; SEQ();
    op_Li: RD = IMM; SEQ();

    op_Tge: if ((int32_t)RS >= (int32_t)RT) RAISE(kExcTr); SEQ();
    op_Tgeu: if (RS >= RT) RAISE(kExcTr); SEQ();
    op_Tlt: if ((int32_t)RS < (int32_t)RT) RAISE(kExcTr); SEQ();
    op_Tltu: if (RS < RT) RAISE(kExcTr); SEQ();
    op_Teq: if (RS == RT) RAISE(kExcTr); SEQ();
    op_Tne: if (RS != RT) RAISE(kExcTr); SEQ();
    op_Tgei: if ((int32_t)RS >= (int32_t)IMM) RAISE(kExcTr); SEQ();
    op_Tgeiu: if (RS >= IMM) RAISE(kExcTr); SEQ();
    op_Tlti: if ((int32_t)RS < (int32_t)IMM) RAISE(kExcTr); SEQ();
    op_Tltiu: if (RS < IMM) RAISE(kExcTr); SEQ();
    op_Teqi: if (RS == IMM) RAISE(kExcTr); SEQ();
    op_Tnei: if (RS != IMM) RAISE(kExcTr); SEQ();

    op_Syscall: RAISE(kExcSys);
    op_Break: RAISE(kExcBp);
    op_Sdbbp:
        if (code && mem_.is_rom_offset(cur_code_off_) && board_.firmware()) {
            // Returns to the next instruction, as the firmware's call would.
            OUT();
            pc_ = delay ? npc : pc_ + 4;
            npc_ = pc_ + 4;
            delay_ = false;
            icount_++;
            hostcall(IMM);
            IN();
            pc = pc_;
            ic = icount_;
            goto block_entry;
        }
        RAISE(kExcRi);

    op_J: BRANCH(true, ((PC() + 4) & 0xf0000000u) | IMM);
    op_Jal:
        R[31] = PC() + 8;  // the target does not read a register
        BRANCH(true, ((PC() + 4) & 0xf0000000u) | IMM);
    op_Jr: BRANCH(true, RS);
    op_Jalr:
        {
            uint32_t to = RS;  // before the link, which may be the same register
            RD = PC() + 8;
            BRANCH(true, to);
        }
    op_B: BRANCH(true, PC() + 4 + IMM);
    op_Beq: BRANCH(RS == RT, PC() + 4 + IMM);
    op_Bne: BRANCH(RS != RT, PC() + 4 + IMM);
    op_Blez: BRANCH((int32_t)RS <= 0, PC() + 4 + IMM);
    op_Bgtz: BRANCH((int32_t)RS > 0, PC() + 4 + IMM);
    op_Bltz: BRANCH((int32_t)RS < 0, PC() + 4 + IMM);
    op_Bgez: BRANCH((int32_t)RS >= 0, PC() + 4 + IMM);
    op_Bltzal:
        {
            int32_t v = (int32_t)RS;
            R[31] = PC() + 8;
            BRANCH(v < 0, PC() + 4 + IMM);
        }
    op_Bgezal:
        {
            int32_t v = (int32_t)RS;
            R[31] = PC() + 8;
            BRANCH(v >= 0, PC() + 4 + IMM);
        }
    op_Beql: BRANCH_LIKELY(RS == RT, PC() + 4 + IMM);
    op_Bnel: BRANCH_LIKELY(RS != RT, PC() + 4 + IMM);
    op_Blezl: BRANCH_LIKELY((int32_t)RS <= 0, PC() + 4 + IMM);
    op_Bgtzl: BRANCH_LIKELY((int32_t)RS > 0, PC() + 4 + IMM);
    op_Bltzl: BRANCH_LIKELY((int32_t)RS < 0, PC() + 4 + IMM);
    op_Bgezl: BRANCH_LIKELY((int32_t)RS >= 0, PC() + 4 + IMM);
    op_Bltzall:
        {
            int32_t v = (int32_t)RS;
            R[31] = PC() + 8;
            BRANCH_LIKELY(v < 0, PC() + 4 + IMM);
        }
    op_Bgezall:
        {
            int32_t v = (int32_t)RS;
            R[31] = PC() + 8;
            BRANCH_LIKELY(v >= 0, PC() + 4 + IMM);
        }

    op_Addi: {
        uint32_t s = RS + IMM;
        if (((RS ^ s) & (IMM ^ s)) >> 31)
            RAISE(kExcOv);
        RD = s;
        SEQ();
    }
    op_Addiu: RD = RS + IMM; SEQ();
    op_Slti: RD = (int32_t)RS < (int32_t)IMM; SEQ();
    op_Sltiu: RD = RS < IMM; SEQ();
    op_Andi: RD = RS & IMM; SEQ();
    op_Ori: RD = RS | IMM; SEQ();
    op_Xori: RD = RS ^ IMM; SEQ();
    op_Lui: RD = IMM; SEQ();

    op_Madd: {
        int64_t acc = (int64_t)(((uint64_t)hi_ << 32) | lo_) + (int64_t)(int32_t)RS * (int32_t)RT;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)((uint64_t)acc >> 32);
        SEQ();
    }
    op_Maddu: {
        uint64_t acc = (((uint64_t)hi_ << 32) | lo_) + (uint64_t)RS * RT;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)(acc >> 32);
        SEQ();
    }
    op_Msub: {
        int64_t acc = (int64_t)(((uint64_t)hi_ << 32) | lo_) - (int64_t)(int32_t)RS * (int32_t)RT;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)((uint64_t)acc >> 32);
        SEQ();
    }
    op_Msubu: {
        uint64_t acc = (((uint64_t)hi_ << 32) | lo_) - (uint64_t)RS * RT;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)(acc >> 32);
        SEQ();
    }
    op_Mul: RD = (uint32_t)((int32_t)RS * (int64_t)(int32_t)RT); SEQ();
    op_Clz: RD = (uint32_t)std::countl_zero(RS); SEQ();
    op_Clo: RD = (uint32_t)std::countl_one(RS); SEQ();

    op_Ext: {
        uint32_t v = RS >> in->sa;
        RD = in->aux >= 32 ? v : v & ((1u << in->aux) - 1);
        SEQ();
    }
    op_Ins: {
        uint32_t mask = (in->aux >= 32 ? 0xffffffffu : ((1u << in->aux) - 1)) << in->sa;
        RD = (RT & ~mask) | ((RS << in->sa) & mask);
        SEQ();
    }
    op_Wsbh: RD = ((RT & 0x00ff00ffu) << 8) | ((RT >> 8) & 0x00ff00ffu); SEQ();
    op_Seb: RD = (uint32_t)(int32_t)(int8_t)RT; SEQ();
    op_Seh: RD = (uint32_t)(int32_t)(int16_t)RT; SEQ();
    op_Rdhwr: {
        uint32_t v = 0;
        if (!CALL(rdhwr(in->sa, &v)))
            RAISE(kExcRi);
        RD = v;
        SEQ();
    }

    op_Lb: { int8_t v; LOAD(int8_t, RS + IMM, v); RD = (uint32_t)(int32_t)v; SEQ(); }
    op_Lbu: { uint8_t v; LOAD(uint8_t, RS + IMM, v); RD = v; SEQ(); }
    op_Lh: { int16_t v; LOAD(int16_t, RS + IMM, v); RD = (uint32_t)(int32_t)v; SEQ(); }
    op_Lhu: { uint16_t v; LOAD(uint16_t, RS + IMM, v); RD = v; SEQ(); }
    op_Lw: { uint32_t v; LOAD(uint32_t, RS + IMM, v); RD = v; SEQ(); }
    op_Lwl: {
        uint32_t va = RS + IMM, w;
        if (!CALL(ld_word(va & ~3u, va, &w))) EXC();
        unsigned b = va & 3, sh = 24 - 8 * b;
        RD = b == 3 ? w : (w << sh) | (RT & ((1u << sh) - 1));
        SEQ();
    }
    op_Lwr: {
        uint32_t va = RS + IMM, w;
        if (!CALL(ld_word(va & ~3u, va, &w))) EXC();
        unsigned b = va & 3;
        RD = b == 0 ? w : (w >> (8 * b)) | (RT & ~(0xffffffffu >> (8 * b)));
        SEQ();
    }
    op_Sb: STORE(uint8_t, RS + IMM, RT); SEQ();
    op_Sh: STORE(uint16_t, RS + IMM, RT); SEQ();
    op_Sw: STORE(uint32_t, RS + IMM, RT); SEQ();
    op_Swl: {
        uint32_t va = RS + IMM;
        unsigned b = va & 3;
        if (!CALL(st_word_masked(va & ~3u, va, RT >> (8 * (3 - b)), (1u << (b + 1)) - 1))) EXC();
        SEQ();
    }
    op_Swr: {
        uint32_t va = RS + IMM;
        unsigned b = va & 3;
        if (!CALL(st_word_masked(va & ~3u, va, RT << (8 * b), 0xfu & ~((1u << b) - 1)))) EXC();
        SEQ();
    }
    op_Ll: {
        uint32_t va = RS + IMM, v, off = 0xffffffffu;
        if (va & 3) {
            OUT();
            address_error(va, false);
            IN();
            EXC();
        }
        const SoftEntry &e = tab->read[(va >> kPageShift) & (kSoftSize - 1)];
        uint32_t page = va & ~(kPageSize - 1);
        if (soft_hit(e, page, akey)) {
            off = va + e.off;
            std::memcpy(&v, mem + off, 4);
        } else if (!CALL(load_slow(va, 4, &v, va, &off))) {
            EXC();
        }
        RD = v;
        if (off != 0xffffffffu) {
            core_.reserve(id_, off >> kLineShift);
            ll_line_ = off >> kLineShift;
        }
        ll_bit_ = true;
        SEQ();
    }
    op_Sc: {
        uint32_t va = RS + IMM;
        if (va & 3) {
            OUT();
            address_error(va, true);
            IN();
            EXC();
        }
        if (!ll_bit_) {
            RD = 0;
            SEQ();
        }
        if (!CALL(st<uint32_t>(va, RT))) EXC();
        core_.release(id_);
        ll_bit_ = false;
        RD = 1;
        SEQ();
    }
    op_Cache:
        NEED_CP0();
        if (!CALL(do_cache(in->aux, RS + IMM))) EXC();
        SEQ();
    op_Synci:
        // User-mode instruction-stream synchronisation of one line.
        if (!CALL(do_cache(0x15, RS + IMM) && do_cache(0x10, RS + IMM))) EXC();
        SEQ();

    op_Mfc0:
        if (!cop0_usable()) {
            // User-mode reads trap as reserved instructions, so the kernel
            // can emulate the PRId read.
            RAISE(kExcRi);
        }
        RD = CALL(mfc0(in->sa, in->aux));
        SEQ();
    op_Mtc0:
        NEED_CP0();
        CALLV(mtc0(in->sa, in->aux, RT));
        limit = IC();
        SEQ();
    op_Di:
        NEED_CP0();
        RD = status_;
        status_ &= ~kStIe;
        SEQ();
    op_Ei:
        NEED_CP0();
        RD = status_;
        status_ |= kStIe;
        limit = IC();
        bend = in + 1;
        SEQ();
    op_Rdpgpr:
    op_Wrpgpr:
        NEED_CP0();
        RD = RT;  // a single register set: the previous set is this one
        SEQ();
    op_Tlbr:
        NEED_CP0();
        CALLV(tlb_read());
        SEQ();
    op_Tlbwi:
        NEED_CP0();
        if (!CALL(tlb_write(index_))) EXC();
        SEQ();
    op_Tlbwr:
        NEED_CP0();
        if (!CALL(tlb_write(random_read()))) EXC();
        SEQ();
    op_Tlbp:
        NEED_CP0();
        CALLV(tlb_probe());
        SEQ();
    op_Eret:
        NEED_CP0();
        CALLV(eret());
        RESUME();
    op_Deret:
        RAISE(kExcRi);  // not in debug mode: there is no EJTAG
    op_Wait:
        NEED_CP0();
        OUT();
        pc_ = delay ? npc : pc_ + 4;
        npc_ = pc_ + 4;
        delay_ = false;
        icount_++;
        if (!wake_pending())
            waiting_ = true;
        IN();
        pc = pc_;
        ic = icount_;
        limit = ic;
        goto block_entry;
    
out:
    OUT_AT();
#undef SEQ
#undef R
#undef OUT_AT
#undef RESUME
#undef PC
#undef IC
#undef RS
#undef RT
#undef RD
#undef IMM
#undef DISPATCH
#undef OUT
#undef IN
#undef CALL
#undef CALLV
#undef RAISE
#undef LOAD
#undef STORE
#undef BRANCH
#undef BRANCH_LIKELY
#undef EXC
#undef NEED_CP0
    return icount_ - start;
}

template uint64_t Cpu::run_loop<false>(uint64_t);
template uint64_t Cpu::run_loop<true>(uint64_t);

} // namespace sim
