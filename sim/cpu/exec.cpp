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
    uint32_t *const R = r_;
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
    // The block being run: `in` is its current instruction, and at
    // instruction count `bend` control goes back to block_entry, which
    // checks the limit, fetches and records the block in the history.
    // Within a block the instructions follow each other in one code page.
    const Insn *in = nullptr;
    uint64_t bend = ic;
    uint32_t rs = 0, rt = 0, imm = 0;
    uint32_t *rdp = &R[kSinkReg];
#define OUT()               \
    {                       \
        pc_ = pc;           \
        npc_ = npc;         \
        delay_ = delay;     \
        icount_ = ic;       \
    }
#define IN()                        \
    {                               \
        pc = pc_;                   \
        npc = npc_;                 \
        delay = delay_;             \
        ic = icount_;               \
        tab = tables_;              \
        akey = asid_key_;           \
        ftag = cur_fetch_tag_;      \
        code = cur_code_;           \
        limit = stop_at_;           \
    }
// CALL(expr): an out-of-line step that may read or change the thread.  It
// ends the block after the current instruction: the step may have moved
// the limit, the mode or the mapping of the code.
#define CALL(expr)              \
    ({                          \
        OUT();                  \
        auto call_r_ = (expr);  \
        IN();                   \
        bend = ic + 1;          \
        call_r_;                \
    })
#define CALLV(expr)       \
    {                     \
        OUT();            \
        expr;             \
        IN();             \
        bend = ic + 1;    \
    }
// DISPATCH: operands of `in`, then its handler.
#define DISPATCH()                  \
    {                               \
        rs = R[in->rs];             \
        rt = R[in->rt];             \
        imm = in->imm;              \
        rdp = &R[in->rd];           \
        goto *kHandlers[in->op];    \
    }
// NEXT: the instruction is done; the next one in the block, or block_entry.
#define NEXT()                      \
    {                               \
        if (++ic == bend)           \
            goto block_entry;       \
        in++;                       \
        DISPATCH();                 \
    }
// SEQ: falls through to the next instruction.
#define SEQ()                   \
    {                           \
        pc = npc;               \
        npc = pc + 4;           \
        delay = false;          \
        NEXT();                 \
    }
// BRANCH: a branch or jump; the delay slot runs next, then `target`.  A
// block ends with the delay slot, so the slot is the next entry.
#define BRANCH(cond, target)                          \
    {                                                 \
        uint32_t t_ = (cond) ? (target) : npc + 4;    \
        pc = npc;                                     \
        npc = t_;                                     \
        delay = true;                                 \
        NEXT();                                       \
    }
// BRANCH_LIKELY: the delay slot is skipped when the branch is not taken.
#define BRANCH_LIKELY(cond, target)     \
    {                                   \
        if (cond)                       \
            BRANCH(true, target)        \
        pc = npc + 4;                   \
        npc = pc + 4;                   \
        delay = false;                  \
        ic++;                           \
        goto block_entry;               \
    }
// EXC: the instruction raised an exception; the PC is at the vector already.
#define EXC()                   \
    {                           \
        ic++;                   \
        goto block_entry;       \
    }
// RAISE(...): take an exception at the current instruction.
#define RAISE(...)                    \
    {                                 \
        CALLV(exception(__VA_ARGS__)) \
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
        const SoftEntry &e_ = tab->write[(va_ >> kPageShift) & (kSoftSize - 1)];      \
        uint32_t pg_ = va_ & ~(kPageSize - sizeof(T));                                \
        uint32_t off_ = va_ + e_.off;                                                 \
        if (soft_hit(e_, pg_, akey) &&                                                \
            (lflags[off_ >> kLineShift] & smask) == sval) [[likely]] {               \
            T t_ = (T)(val);                                                          \
            std::memcpy(mem + off_, &t_, sizeof(T));                                  \
        } else if (!CALL(st<T>(va_, (val)))) {                                        \
            EXC()                                                                     \
        }                                                                             \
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
        OUT();
        in = fetch_slow();
        IN();
        if (!in) {
            ic++;
            goto block_entry;
        }
        if ((uint64_t)(pc & ~(kPageSize - 4)) != ftag) {
            // Not from a tagged page (uncached, watched): one at a time.
            bend = ic + 1;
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
        bend = ic + (in->run < n ? in->run : n);
        if constexpr (!kChecked) {
            // A whole block (so not one that holds the stop address), not a
            // delay slot: the translation runs it (or its first part, the
            // interpreter going on from where it left) and the blocks it
            // chains to in this page.
            if (xl && !delay && bend - ic == in->run) {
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
                    bend = ic + js->left;
                    DISPATCH();
                }
            }
        }
    }
have_block:
    // A delay slot ends the block it starts: what follows is the target.
    if (delay)
        bend = ic + 1;
    if constexpr (kChecked) {
        bend = ic + 1;
        if (in->op != kFill) {
            OUT();
            bool stop = board_.before_insn(*this, *in);
            IN();
            if (stop)
                goto out;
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
    DISPATCH();

    op_Fill:
        // Not an instruction: fill the line, then dispatch the filled word
        // as a block of its own (the line's blocks are new).
        caches_.fill_line(cur_code_off_ + (pc & (kPageSize - 1)));
        goto block_entry;
    op_Zero:
        // Most zero words are the nops of delay slots: only one that follows
        // another zero word can end a slide, so the full look is out of line.
        if (((pc >> 2) & (kInsnPerPage - 1)) >= 31 && code && code[((pc >> 2) & (kInsnPerPage - 1)) - 1].op == kZero &&
            zero_slide(pc)) [[unlikely]] {
            uint32_t from = pc;
            for (unsigned i = (pc >> 2) & (kInsnPerPage - 1); i > 0 && code[i - 1].op == kZero; i--)
                from -= 4;
            char buf[96];
            std::snprintf(buf, sizeof(buf), "executing zero-filled memory (from %08x)", from);
            ic++;
            OUT();
            board_.fatal(*this, buf);
            IN();
            goto out;
        }
        SEQ();
    op_Nop:
    op_Sync:
    op_Pref:
        SEQ();
    op_Ri: RAISE(kExcRi);
    op_Cpu1: RAISE(kExcCpu, 1);
    op_Cpu2: RAISE(kExcCpu, 2);
    op_Cpu3: RAISE(kExcCpu, 3);

    op_Sll: (*rdp) = rt << in->sa; SEQ();
    op_Srl: (*rdp) = rt >> in->sa; SEQ();
    op_Sra: (*rdp) = (uint32_t)((int32_t)rt >> in->sa); SEQ();
    op_Rotr: (*rdp) = std::rotr(rt, in->sa); SEQ();
    op_Sllv: (*rdp) = rt << (rs & 31); SEQ();
    op_Srlv: (*rdp) = rt >> (rs & 31); SEQ();
    op_Srav: (*rdp) = (uint32_t)((int32_t)rt >> (rs & 31)); SEQ();
    op_Rotrv: (*rdp) = std::rotr(rt, (int)(rs & 31)); SEQ();
    op_Movz: if (rt == 0) (*rdp) = rs; SEQ();
    op_Movn: if (rt != 0) (*rdp) = rs; SEQ();
    op_Mfhi: (*rdp) = hi_; SEQ();
    op_Mthi: hi_ = rs; SEQ();
    op_Mflo: (*rdp) = lo_; SEQ();
    op_Mtlo: lo_ = rs; SEQ();
    op_Mult: {
        int64_t p = (int64_t)(int32_t)rs * (int32_t)rt;
        lo_ = (uint32_t)p;
        hi_ = (uint32_t)((uint64_t)p >> 32);
        SEQ();
    }
    op_Multu: {
        uint64_t p = (uint64_t)rs * rt;
        lo_ = (uint32_t)p;
        hi_ = (uint32_t)(p >> 32);
        SEQ();
    }
    op_Div:
        if (rt == 0) {
            // Unpredictable on the architecture; this core leaves the
            // dividend in HI and -1 or 1 in LO.
            hi_ = rs;
            lo_ = (int32_t)rs >= 0 ? 0xffffffffu : 1;
        } else if (rs == 0x80000000u && rt == 0xffffffffu) {
            lo_ = 0x80000000u;
            hi_ = 0;
        } else {
            lo_ = (uint32_t)((int32_t)rs / (int32_t)rt);
            hi_ = (uint32_t)((int32_t)rs % (int32_t)rt);
        }
        SEQ();
    op_Divu:
        if (rt == 0) {
            hi_ = rs;
            lo_ = 0xffffffffu;
        } else {
            lo_ = rs / rt;
            hi_ = rs % rt;
        }
        SEQ();
    op_Add: {
        uint32_t s = rs + rt;
        if (((rs ^ s) & (rt ^ s)) >> 31)
            RAISE(kExcOv);
        (*rdp) = s;
        SEQ();
    }
    op_Addu: (*rdp) = rs + rt; SEQ();
    op_Sub: {
        uint32_t s = rs - rt;
        if (((rs ^ rt) & (rs ^ s)) >> 31)
            RAISE(kExcOv);
        (*rdp) = s;
        SEQ();
    }
    op_Subu: (*rdp) = rs - rt; SEQ();
    op_And: (*rdp) = rs & rt; SEQ();
    op_Or: (*rdp) = rs | rt; SEQ();
    op_Xor: (*rdp) = rs ^ rt; SEQ();
    op_Nor: (*rdp) = ~(rs | rt); SEQ();
    op_Slt: (*rdp) = (int32_t)rs < (int32_t)rt; SEQ();
    op_Sltu: (*rdp) = rs < rt; SEQ();
    op_Move: (*rdp) = rs; SEQ();
    op_Li: (*rdp) = imm; SEQ();

    op_Tge: if ((int32_t)rs >= (int32_t)rt) RAISE(kExcTr); SEQ();
    op_Tgeu: if (rs >= rt) RAISE(kExcTr); SEQ();
    op_Tlt: if ((int32_t)rs < (int32_t)rt) RAISE(kExcTr); SEQ();
    op_Tltu: if (rs < rt) RAISE(kExcTr); SEQ();
    op_Teq: if (rs == rt) RAISE(kExcTr); SEQ();
    op_Tne: if (rs != rt) RAISE(kExcTr); SEQ();
    op_Tgei: if ((int32_t)rs >= (int32_t)imm) RAISE(kExcTr); SEQ();
    op_Tgeiu: if (rs >= imm) RAISE(kExcTr); SEQ();
    op_Tlti: if ((int32_t)rs < (int32_t)imm) RAISE(kExcTr); SEQ();
    op_Tltiu: if (rs < imm) RAISE(kExcTr); SEQ();
    op_Teqi: if (rs == imm) RAISE(kExcTr); SEQ();
    op_Tnei: if (rs != imm) RAISE(kExcTr); SEQ();

    op_Syscall: RAISE(kExcSys);
    op_Break: RAISE(kExcBp);
    op_Sdbbp:
        if (code && mem_.is_rom_offset(cur_code_off_) && board_.firmware()) {
            pc = npc;
            npc = pc + 4;
            delay = false;
            ic++;
            CALLV(hostcall(imm));
            goto block_entry;
        }
        RAISE(kExcRi);

    op_J: BRANCH(true, ((pc + 4) & 0xf0000000u) | imm);
    op_Jal:
        R[31] = pc + 8;
        BRANCH(true, ((pc + 4) & 0xf0000000u) | imm);
    op_Jr: BRANCH(true, rs);
    op_Jalr:
        (*rdp) = pc + 8;
        BRANCH(true, rs);
    op_B: BRANCH(true, pc + 4 + imm);
    op_Beq: BRANCH(rs == rt, pc + 4 + imm);
    op_Bne: BRANCH(rs != rt, pc + 4 + imm);
    op_Blez: BRANCH((int32_t)rs <= 0, pc + 4 + imm);
    op_Bgtz: BRANCH((int32_t)rs > 0, pc + 4 + imm);
    op_Bltz: BRANCH((int32_t)rs < 0, pc + 4 + imm);
    op_Bgez: BRANCH((int32_t)rs >= 0, pc + 4 + imm);
    op_Bltzal:
        R[31] = pc + 8;
        BRANCH((int32_t)rs < 0, pc + 4 + imm);
    op_Bgezal:
        R[31] = pc + 8;
        BRANCH((int32_t)rs >= 0, pc + 4 + imm);
    op_Beql: BRANCH_LIKELY(rs == rt, pc + 4 + imm);
    op_Bnel: BRANCH_LIKELY(rs != rt, pc + 4 + imm);
    op_Blezl: BRANCH_LIKELY((int32_t)rs <= 0, pc + 4 + imm);
    op_Bgtzl: BRANCH_LIKELY((int32_t)rs > 0, pc + 4 + imm);
    op_Bltzl: BRANCH_LIKELY((int32_t)rs < 0, pc + 4 + imm);
    op_Bgezl: BRANCH_LIKELY((int32_t)rs >= 0, pc + 4 + imm);
    op_Bltzall:
        R[31] = pc + 8;
        BRANCH_LIKELY((int32_t)rs < 0, pc + 4 + imm);
    op_Bgezall:
        R[31] = pc + 8;
        BRANCH_LIKELY((int32_t)rs >= 0, pc + 4 + imm);

    op_Addi: {
        uint32_t s = rs + imm;
        if (((rs ^ s) & (imm ^ s)) >> 31)
            RAISE(kExcOv);
        (*rdp) = s;
        SEQ();
    }
    op_Addiu: (*rdp) = rs + imm; SEQ();
    op_Slti: (*rdp) = (int32_t)rs < (int32_t)imm; SEQ();
    op_Sltiu: (*rdp) = rs < imm; SEQ();
    op_Andi: (*rdp) = rs & imm; SEQ();
    op_Ori: (*rdp) = rs | imm; SEQ();
    op_Xori: (*rdp) = rs ^ imm; SEQ();
    op_Lui: (*rdp) = imm; SEQ();

    op_Madd: {
        int64_t acc = (int64_t)(((uint64_t)hi_ << 32) | lo_) + (int64_t)(int32_t)rs * (int32_t)rt;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)((uint64_t)acc >> 32);
        SEQ();
    }
    op_Maddu: {
        uint64_t acc = (((uint64_t)hi_ << 32) | lo_) + (uint64_t)rs * rt;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)(acc >> 32);
        SEQ();
    }
    op_Msub: {
        int64_t acc = (int64_t)(((uint64_t)hi_ << 32) | lo_) - (int64_t)(int32_t)rs * (int32_t)rt;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)((uint64_t)acc >> 32);
        SEQ();
    }
    op_Msubu: {
        uint64_t acc = (((uint64_t)hi_ << 32) | lo_) - (uint64_t)rs * rt;
        lo_ = (uint32_t)acc;
        hi_ = (uint32_t)(acc >> 32);
        SEQ();
    }
    op_Mul: (*rdp) = (uint32_t)((int32_t)rs * (int64_t)(int32_t)rt); SEQ();
    op_Clz: (*rdp) = (uint32_t)std::countl_zero(rs); SEQ();
    op_Clo: (*rdp) = (uint32_t)std::countl_one(rs); SEQ();

    op_Ext: {
        uint32_t v = rs >> in->sa;
        (*rdp) = in->aux >= 32 ? v : v & ((1u << in->aux) - 1);
        SEQ();
    }
    op_Ins: {
        uint32_t mask = (in->aux >= 32 ? 0xffffffffu : ((1u << in->aux) - 1)) << in->sa;
        (*rdp) = (rt & ~mask) | ((rs << in->sa) & mask);
        SEQ();
    }
    op_Wsbh: (*rdp) = ((rt & 0x00ff00ffu) << 8) | ((rt >> 8) & 0x00ff00ffu); SEQ();
    op_Seb: (*rdp) = (uint32_t)(int32_t)(int8_t)rt; SEQ();
    op_Seh: (*rdp) = (uint32_t)(int32_t)(int16_t)rt; SEQ();
    op_Rdhwr: {
        uint32_t v = 0;
        if (!CALL(rdhwr(in->sa, &v)))
            RAISE(kExcRi);
        (*rdp) = v;
        SEQ();
    }

    op_Lb: { int8_t v; LOAD(int8_t, rs + imm, v); (*rdp) = (uint32_t)(int32_t)v; SEQ(); }
    op_Lbu: { uint8_t v; LOAD(uint8_t, rs + imm, v); (*rdp) = v; SEQ(); }
    op_Lh: { int16_t v; LOAD(int16_t, rs + imm, v); (*rdp) = (uint32_t)(int32_t)v; SEQ(); }
    op_Lhu: { uint16_t v; LOAD(uint16_t, rs + imm, v); (*rdp) = v; SEQ(); }
    op_Lw: { uint32_t v; LOAD(uint32_t, rs + imm, v); (*rdp) = v; SEQ(); }
    op_Lwl: {
        uint32_t va = rs + imm, w;
        if (!CALL(ld_word(va & ~3u, va, &w))) EXC();
        unsigned b = va & 3, sh = 24 - 8 * b;
        (*rdp) = b == 3 ? w : (w << sh) | (rt & ((1u << sh) - 1));
        SEQ();
    }
    op_Lwr: {
        uint32_t va = rs + imm, w;
        if (!CALL(ld_word(va & ~3u, va, &w))) EXC();
        unsigned b = va & 3;
        (*rdp) = b == 0 ? w : (w >> (8 * b)) | (rt & ~(0xffffffffu >> (8 * b)));
        SEQ();
    }
    op_Sb: STORE(uint8_t, rs + imm, rt); SEQ();
    op_Sh: STORE(uint16_t, rs + imm, rt); SEQ();
    op_Sw: STORE(uint32_t, rs + imm, rt); SEQ();
    op_Swl: {
        uint32_t va = rs + imm;
        unsigned b = va & 3;
        if (!CALL(st_word_masked(va & ~3u, va, rt >> (8 * (3 - b)), (1u << (b + 1)) - 1))) EXC();
        SEQ();
    }
    op_Swr: {
        uint32_t va = rs + imm;
        unsigned b = va & 3;
        if (!CALL(st_word_masked(va & ~3u, va, rt << (8 * b), 0xfu & ~((1u << b) - 1)))) EXC();
        SEQ();
    }
    op_Ll: {
        uint32_t va = rs + imm, v, off = 0xffffffffu;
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
        (*rdp) = v;
        if (off != 0xffffffffu) {
            core_.reserve(id_, off >> kLineShift);
            ll_line_ = off >> kLineShift;
        }
        ll_bit_ = true;
        SEQ();
    }
    op_Sc: {
        uint32_t va = rs + imm;
        if (va & 3) {
            OUT();
            address_error(va, true);
            IN();
            EXC();
        }
        if (!ll_bit_) {
            (*rdp) = 0;
            SEQ();
        }
        if (!CALL(st<uint32_t>(va, rt))) EXC();
        core_.release(id_);
        ll_bit_ = false;
        (*rdp) = 1;
        SEQ();
    }
    op_Cache:
        NEED_CP0();
        if (!CALL(do_cache(in->aux, rs + imm))) EXC();
        SEQ();
    op_Synci:
        // User-mode instruction-stream synchronisation of one line.
        if (!CALL(do_cache(0x15, rs + imm) && do_cache(0x10, rs + imm))) EXC();
        SEQ();

    op_Mfc0:
        if (!cop0_usable()) {
            // User-mode reads trap as reserved instructions, so the kernel
            // can emulate the PRId read.
            RAISE(kExcRi);
        }
        (*rdp) = CALL(mfc0(in->sa, in->aux));
        SEQ();
    op_Mtc0:
        NEED_CP0();
        CALLV(mtc0(in->sa, in->aux, rt));
        limit = ic;
        SEQ();
    op_Di:
        NEED_CP0();
        (*rdp) = status_;
        status_ &= ~kStIe;
        SEQ();
    op_Ei:
        NEED_CP0();
        (*rdp) = status_;
        status_ |= kStIe;
        limit = ic;
        bend = ic + 1;
        SEQ();
    op_Rdpgpr:
    op_Wrpgpr:
        NEED_CP0();
        (*rdp) = rt;  // a single register set: the previous set is this one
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
        ic++;
        goto block_entry;
    op_Deret:
        RAISE(kExcRi);  // not in debug mode: there is no EJTAG
    op_Wait:
        NEED_CP0();
        pc = npc;
        npc = pc + 4;
        delay = false;
        ic++;
        if (!CALL(wake_pending()))
            waiting_ = true;
        limit = ic;
        goto block_entry;
    
out:
    OUT();
#undef SEQ
#undef NEXT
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
