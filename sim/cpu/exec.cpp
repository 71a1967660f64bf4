// The interpreter.  Instructions come pre-decoded from the instruction-cache
// model; loads and stores go through the thread's translation cache and only
// fall back to the full translation when it misses.  One switch, no call per
// instruction on the common paths.
#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"
#include "cpu/cpu.h"

#include <bit>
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
    // An unaligned sentinel when no stop address is set: no PC equals it.
    const uint32_t stop_pc = stop_pc_on_ ? stop_pc_ : 1u;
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
// CALL(expr): an out-of-line step that may read or change the thread.
#define CALL(expr)              \
    ({                          \
        OUT();                  \
        auto call_r_ = (expr);  \
        IN();                   \
        call_r_;                \
    })
#define CALLV(expr) \
    {               \
        OUT();      \
        expr;       \
        IN();       \
    }

// Statement macros that end the instruction with `continue` (so they must
// not be wrapped in do-while, where continue would only leave the wrapper).
// SEQ: falls through to the next instruction.
#define SEQ()                   \
    {                           \
        pc = npc;               \
        npc = pc + 4;           \
        delay = false;          \
        ic++;                   \
        continue;               \
    }
// BRANCH: a branch or jump; the delay slot runs next, then `target`.
#define BRANCH(cond, target)                          \
    {                                                 \
        uint32_t t_ = (cond) ? (target) : npc + 4;    \
        pc = npc;                                     \
        npc = t_;                                     \
        delay = true;                                 \
        ic++;                                         \
        continue;                                     \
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
        continue;                       \
    }
// EXC: the instruction raised an exception; the PC is at the vector already.
#define EXC()          \
    {                  \
        ic++;          \
        continue;      \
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

    while (ic < limit) {
        if (pc == stop_pc) [[unlikely]] {
            hit_stop_pc_ = true;
            break;
        }
        const Insn *in;
        if ((uint64_t)(pc & ~(kPageSize - 4)) == ftag) [[likely]] {  // also catches unaligned PCs
            in = code + ((pc >> 2) & (kInsnPerPage - 1));
        } else {
            in = CALL(fetch_slow());
            if (!in)
                EXC();
        }
        if constexpr (kChecked) {
            if (in->op != kFill && CALL(board_.before_insn(*this, *in)))
                break;
        }
        hist_[ic & (kHistory - 1)] = pc;
        const uint32_t rs = R[in->rs], rt = R[in->rt];
        const uint32_t imm = in->imm;
        uint32_t &rd = R[in->rd];

        switch (in->op) {
        case kFill:
            caches_.fill_line(cur_code_off_ + (pc & (kPageSize - 1)));
            continue;  // not an instruction: dispatch the filled word
        case kZero:
            if (zero_slide(pc)) [[unlikely]] {
                uint32_t from = pc;
                for (unsigned i = (pc >> 2) & (kInsnPerPage - 1); i > 0 && code[i - 1].op == kZero; i--)
                    from -= 4;
                char buf[96];
                std::snprintf(buf, sizeof(buf), "executing zero-filled memory (from %08x)", from);
                ic++;
                OUT();
                board_.fatal(*this, buf);
                IN();
                break;
            }
            SEQ();
        case kNop:
        case kSync:
        case kPref:
            SEQ();
        case kRi: RAISE(kExcRi);
        case kCpu1: RAISE(kExcCpu, 1);
        case kCpu2: RAISE(kExcCpu, 2);
        case kCpu3: RAISE(kExcCpu, 3);

        case kSll: rd = rt << in->sa; SEQ();
        case kSrl: rd = rt >> in->sa; SEQ();
        case kSra: rd = (uint32_t)((int32_t)rt >> in->sa); SEQ();
        case kRotr: rd = std::rotr(rt, in->sa); SEQ();
        case kSllv: rd = rt << (rs & 31); SEQ();
        case kSrlv: rd = rt >> (rs & 31); SEQ();
        case kSrav: rd = (uint32_t)((int32_t)rt >> (rs & 31)); SEQ();
        case kRotrv: rd = std::rotr(rt, (int)(rs & 31)); SEQ();
        case kMovz: if (rt == 0) rd = rs; SEQ();
        case kMovn: if (rt != 0) rd = rs; SEQ();
        case kMfhi: rd = hi_; SEQ();
        case kMthi: hi_ = rs; SEQ();
        case kMflo: rd = lo_; SEQ();
        case kMtlo: lo_ = rs; SEQ();
        case kMult: {
            int64_t p = (int64_t)(int32_t)rs * (int32_t)rt;
            lo_ = (uint32_t)p;
            hi_ = (uint32_t)((uint64_t)p >> 32);
            SEQ();
        }
        case kMultu: {
            uint64_t p = (uint64_t)rs * rt;
            lo_ = (uint32_t)p;
            hi_ = (uint32_t)(p >> 32);
            SEQ();
        }
        case kDiv:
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
        case kDivu:
            if (rt == 0) {
                hi_ = rs;
                lo_ = 0xffffffffu;
            } else {
                lo_ = rs / rt;
                hi_ = rs % rt;
            }
            SEQ();
        case kAdd: {
            uint32_t s = rs + rt;
            if (((rs ^ s) & (rt ^ s)) >> 31)
                RAISE(kExcOv);
            rd = s;
            SEQ();
        }
        case kAddu: rd = rs + rt; SEQ();
        case kSub: {
            uint32_t s = rs - rt;
            if (((rs ^ rt) & (rs ^ s)) >> 31)
                RAISE(kExcOv);
            rd = s;
            SEQ();
        }
        case kSubu: rd = rs - rt; SEQ();
        case kAnd: rd = rs & rt; SEQ();
        case kOr: rd = rs | rt; SEQ();
        case kXor: rd = rs ^ rt; SEQ();
        case kNor: rd = ~(rs | rt); SEQ();
        case kSlt: rd = (int32_t)rs < (int32_t)rt; SEQ();
        case kSltu: rd = rs < rt; SEQ();
        case kMove: rd = rs; SEQ();
        case kLi: rd = imm; SEQ();

        case kTge: if ((int32_t)rs >= (int32_t)rt) RAISE(kExcTr); SEQ();
        case kTgeu: if (rs >= rt) RAISE(kExcTr); SEQ();
        case kTlt: if ((int32_t)rs < (int32_t)rt) RAISE(kExcTr); SEQ();
        case kTltu: if (rs < rt) RAISE(kExcTr); SEQ();
        case kTeq: if (rs == rt) RAISE(kExcTr); SEQ();
        case kTne: if (rs != rt) RAISE(kExcTr); SEQ();
        case kTgei: if ((int32_t)rs >= (int32_t)imm) RAISE(kExcTr); SEQ();
        case kTgeiu: if (rs >= imm) RAISE(kExcTr); SEQ();
        case kTlti: if ((int32_t)rs < (int32_t)imm) RAISE(kExcTr); SEQ();
        case kTltiu: if (rs < imm) RAISE(kExcTr); SEQ();
        case kTeqi: if (rs == imm) RAISE(kExcTr); SEQ();
        case kTnei: if (rs != imm) RAISE(kExcTr); SEQ();

        case kSyscall: RAISE(kExcSys);
        case kBreak: RAISE(kExcBp);
        case kSdbbp:
            if (code && mem_.is_rom_offset(cur_code_off_) && board_.firmware()) {
                pc = npc;
                npc = pc + 4;
                delay = false;
                ic++;
                CALLV(hostcall(imm));
                continue;
            }
            RAISE(kExcRi);

        case kJ: BRANCH(true, ((pc + 4) & 0xf0000000u) | imm);
        case kJal:
            R[31] = pc + 8;
            BRANCH(true, ((pc + 4) & 0xf0000000u) | imm);
        case kJr: BRANCH(true, rs);
        case kJalr:
            rd = pc + 8;
            BRANCH(true, rs);
        case kB: BRANCH(true, pc + 4 + imm);
        case kBeq: BRANCH(rs == rt, pc + 4 + imm);
        case kBne: BRANCH(rs != rt, pc + 4 + imm);
        case kBlez: BRANCH((int32_t)rs <= 0, pc + 4 + imm);
        case kBgtz: BRANCH((int32_t)rs > 0, pc + 4 + imm);
        case kBltz: BRANCH((int32_t)rs < 0, pc + 4 + imm);
        case kBgez: BRANCH((int32_t)rs >= 0, pc + 4 + imm);
        case kBltzal:
            R[31] = pc + 8;
            BRANCH((int32_t)rs < 0, pc + 4 + imm);
        case kBgezal:
            R[31] = pc + 8;
            BRANCH((int32_t)rs >= 0, pc + 4 + imm);
        case kBeql: BRANCH_LIKELY(rs == rt, pc + 4 + imm);
        case kBnel: BRANCH_LIKELY(rs != rt, pc + 4 + imm);
        case kBlezl: BRANCH_LIKELY((int32_t)rs <= 0, pc + 4 + imm);
        case kBgtzl: BRANCH_LIKELY((int32_t)rs > 0, pc + 4 + imm);
        case kBltzl: BRANCH_LIKELY((int32_t)rs < 0, pc + 4 + imm);
        case kBgezl: BRANCH_LIKELY((int32_t)rs >= 0, pc + 4 + imm);
        case kBltzall:
            R[31] = pc + 8;
            BRANCH_LIKELY((int32_t)rs < 0, pc + 4 + imm);
        case kBgezall:
            R[31] = pc + 8;
            BRANCH_LIKELY((int32_t)rs >= 0, pc + 4 + imm);

        case kAddi: {
            uint32_t s = rs + imm;
            if (((rs ^ s) & (imm ^ s)) >> 31)
                RAISE(kExcOv);
            rd = s;
            SEQ();
        }
        case kAddiu: rd = rs + imm; SEQ();
        case kSlti: rd = (int32_t)rs < (int32_t)imm; SEQ();
        case kSltiu: rd = rs < imm; SEQ();
        case kAndi: rd = rs & imm; SEQ();
        case kOri: rd = rs | imm; SEQ();
        case kXori: rd = rs ^ imm; SEQ();
        case kLui: rd = imm; SEQ();

        case kMadd: {
            int64_t acc = (int64_t)(((uint64_t)hi_ << 32) | lo_) + (int64_t)(int32_t)rs * (int32_t)rt;
            lo_ = (uint32_t)acc;
            hi_ = (uint32_t)((uint64_t)acc >> 32);
            SEQ();
        }
        case kMaddu: {
            uint64_t acc = (((uint64_t)hi_ << 32) | lo_) + (uint64_t)rs * rt;
            lo_ = (uint32_t)acc;
            hi_ = (uint32_t)(acc >> 32);
            SEQ();
        }
        case kMsub: {
            int64_t acc = (int64_t)(((uint64_t)hi_ << 32) | lo_) - (int64_t)(int32_t)rs * (int32_t)rt;
            lo_ = (uint32_t)acc;
            hi_ = (uint32_t)((uint64_t)acc >> 32);
            SEQ();
        }
        case kMsubu: {
            uint64_t acc = (((uint64_t)hi_ << 32) | lo_) - (uint64_t)rs * rt;
            lo_ = (uint32_t)acc;
            hi_ = (uint32_t)(acc >> 32);
            SEQ();
        }
        case kMul: rd = (uint32_t)((int32_t)rs * (int64_t)(int32_t)rt); SEQ();
        case kClz: rd = (uint32_t)std::countl_zero(rs); SEQ();
        case kClo: rd = (uint32_t)std::countl_one(rs); SEQ();

        case kExt: {
            uint32_t v = rs >> in->sa;
            rd = in->aux >= 32 ? v : v & ((1u << in->aux) - 1);
            SEQ();
        }
        case kIns: {
            uint32_t mask = (in->aux >= 32 ? 0xffffffffu : ((1u << in->aux) - 1)) << in->sa;
            rd = (rt & ~mask) | ((rs << in->sa) & mask);
            SEQ();
        }
        case kWsbh: rd = ((rt & 0x00ff00ffu) << 8) | ((rt >> 8) & 0x00ff00ffu); SEQ();
        case kSeb: rd = (uint32_t)(int32_t)(int8_t)rt; SEQ();
        case kSeh: rd = (uint32_t)(int32_t)(int16_t)rt; SEQ();
        case kRdhwr: {
            uint32_t v = 0;
            if (!CALL(rdhwr(in->sa, &v)))
                RAISE(kExcRi);
            rd = v;
            SEQ();
        }

        case kLb: { int8_t v; LOAD(int8_t, rs + imm, v); rd = (uint32_t)(int32_t)v; SEQ(); }
        case kLbu: { uint8_t v; LOAD(uint8_t, rs + imm, v); rd = v; SEQ(); }
        case kLh: { int16_t v; LOAD(int16_t, rs + imm, v); rd = (uint32_t)(int32_t)v; SEQ(); }
        case kLhu: { uint16_t v; LOAD(uint16_t, rs + imm, v); rd = v; SEQ(); }
        case kLw: { uint32_t v; LOAD(uint32_t, rs + imm, v); rd = v; SEQ(); }
        case kLwl: {
            uint32_t va = rs + imm, w;
            if (!CALL(ld_word(va & ~3u, va, &w))) EXC();
            unsigned b = va & 3, sh = 24 - 8 * b;
            rd = b == 3 ? w : (w << sh) | (rt & ((1u << sh) - 1));
            SEQ();
        }
        case kLwr: {
            uint32_t va = rs + imm, w;
            if (!CALL(ld_word(va & ~3u, va, &w))) EXC();
            unsigned b = va & 3;
            rd = b == 0 ? w : (w >> (8 * b)) | (rt & ~(0xffffffffu >> (8 * b)));
            SEQ();
        }
        case kSb: STORE(uint8_t, rs + imm, rt); SEQ();
        case kSh: STORE(uint16_t, rs + imm, rt); SEQ();
        case kSw: STORE(uint32_t, rs + imm, rt); SEQ();
        case kSwl: {
            uint32_t va = rs + imm;
            unsigned b = va & 3;
            if (!CALL(st_word_masked(va & ~3u, va, rt >> (8 * (3 - b)), (1u << (b + 1)) - 1))) EXC();
            SEQ();
        }
        case kSwr: {
            uint32_t va = rs + imm;
            unsigned b = va & 3;
            if (!CALL(st_word_masked(va & ~3u, va, rt << (8 * b), 0xfu & ~((1u << b) - 1)))) EXC();
            SEQ();
        }
        case kLl: {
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
            rd = v;
            if (off != 0xffffffffu) {
                core_.reserve(id_, off >> kLineShift);
                ll_line_ = off >> kLineShift;
            }
            ll_bit_ = true;
            SEQ();
        }
        case kSc: {
            uint32_t va = rs + imm;
            if (va & 3) {
                OUT();
                address_error(va, true);
                IN();
                EXC();
            }
            if (!ll_bit_) {
                rd = 0;
                SEQ();
            }
            if (!CALL(st<uint32_t>(va, rt))) EXC();
            core_.release(id_);
            ll_bit_ = false;
            rd = 1;
            SEQ();
        }
        case kCache:
            NEED_CP0();
            if (!CALL(do_cache(in->aux, rs + imm))) EXC();
            SEQ();
        case kSynci:
            // User-mode instruction-stream synchronisation of one line.
            if (!CALL(do_cache(0x15, rs + imm) && do_cache(0x10, rs + imm))) EXC();
            SEQ();

        case kMfc0:
            if (!cop0_usable()) {
                // User-mode reads trap as reserved instructions, so the kernel
                // can emulate the PRId read.
                RAISE(kExcRi);
            }
            rd = CALL(mfc0(in->sa, in->aux));
            SEQ();
        case kMtc0:
            NEED_CP0();
            CALLV(mtc0(in->sa, in->aux, rt));
            limit = ic;
            SEQ();
        case kDi:
            NEED_CP0();
            rd = status_;
            status_ &= ~kStIe;
            SEQ();
        case kEi:
            NEED_CP0();
            rd = status_;
            status_ |= kStIe;
            limit = ic;
            SEQ();
        case kRdpgpr:
        case kWrpgpr:
            NEED_CP0();
            rd = rt;  // a single register set: the previous set is this one
            SEQ();
        case kTlbr:
            NEED_CP0();
            CALLV(tlb_read());
            SEQ();
        case kTlbwi:
            NEED_CP0();
            if (!CALL(tlb_write(index_))) EXC();
            SEQ();
        case kTlbwr:
            NEED_CP0();
            if (!CALL(tlb_write(random_read()))) EXC();
            SEQ();
        case kTlbp:
            NEED_CP0();
            CALLV(tlb_probe());
            SEQ();
        case kEret:
            NEED_CP0();
            CALLV(eret());
            ic++;
            continue;
        case kDeret:
            RAISE(kExcRi);  // not in debug mode: there is no EJTAG
        case kWait:
            NEED_CP0();
            pc = npc;
            npc = pc + 4;
            delay = false;
            ic++;
            if (!CALL(wake_pending()))
                waiting_ = true;
            limit = ic;
            continue;
        }
        // Only reached after a fatal state was reported.
        break;
    }
    OUT();
#undef SEQ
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
