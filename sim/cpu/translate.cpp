#include "cpu/translate.h"

#include <cstddef>

#if defined(__x86_64__) && __has_include(<xbyak/xbyak.h>)
#define SIM_JIT 1
#include <deque>
#include <vector>
#include <xbyak/xbyak.h>
#else
#define SIM_JIT 0
#endif

namespace sim {

#if SIM_JIT

namespace {

constexpr size_t kCodeSize = 32u << 20;
// A block longer than this goes on in the interpreter; it bounds the code
// one block can need, so a block never runs out of buffer halfway.
constexpr unsigned kMaxInsns = 256;
constexpr size_t kBlockCode = kMaxInsns * 160 + 4096;

constexpr size_t kOffR = offsetof(JitState, r), kOffHi = offsetof(JitState, hi),
                 kOffLo = offsetof(JitState, lo), kOffMem = offsetof(JitState, mem),
                 kOffFlags = offsetof(JitState, flags), kOffTab = offsetof(JitState, tab),
                 kOffAkey = offsetof(JitState, akey), kOffSmask = offsetof(JitState, smask),
                 kOffSval = offsetof(JitState, sval), kOffPc = offsetof(JitState, pc),
                 kOffNpc = offsetof(JitState, npc), kOffDelay = offsetof(JitState, delay),
                 kOffDone = offsetof(JitState, done);
constexpr size_t kOffWrite = offsetof(SoftTables, write);

bool plain_op(unsigned op)
{
    switch (op) {
    case kNop: case kSync: case kPref:
    case kSll: case kSrl: case kSra: case kRotr: case kSllv: case kSrlv: case kSrav: case kRotrv:
    case kMovz: case kMovn: case kMfhi: case kMthi: case kMflo: case kMtlo: case kMult: case kMultu:
    case kAdd: case kAddu: case kSub: case kSubu: case kAnd: case kOr: case kXor: case kNor:
    case kSlt: case kSltu: case kMove: case kLi:
    case kAddi: case kAddiu: case kSlti: case kSltiu: case kAndi: case kOri: case kXori: case kLui:
    case kMul: case kClz: case kClo: case kExt: case kIns: case kWsbh: case kSeb: case kSeh:
    case kLb: case kLbu: case kLh: case kLhu: case kLw: case kSb: case kSh: case kSw:
        return true;
    default:
        return false;
    }
}

bool branch_op(unsigned op)
{
    switch (op) {
    case kJ: case kJal: case kJr: case kJalr: case kB: case kBeq: case kBne: case kBlez: case kBgtz:
    case kBltz: case kBgez: case kBltzal: case kBgezal: case kBeql: case kBnel: case kBlezl:
    case kBgtzl: case kBltzl: case kBgezl: case kBltzall: case kBgezall:
        return true;
    default:
        return false;
    }
}

bool likely_op(unsigned op)
{
    switch (op) {
    case kBeql: case kBnel: case kBlezl: case kBgtzl: case kBltzl: case kBgezl: case kBltzall:
    case kBgezall:
        return true;
    default:
        return false;
    }
}

} // namespace

struct Translator::Emitter : Xbyak::CodeGenerator {
    Emitter() : Xbyak::CodeGenerator(kCodeSize) {}

    struct Exit {
        Xbyak::Label *label;
        unsigned i;
        bool slot;
    };
    std::deque<Xbyak::Label> labels_;
    std::vector<Exit> exits_;
    uint32_t pc0_ = 0;

    Xbyak::Address reg(unsigned n) { return dword[rsi + 4 * n]; }

    // A side exit before instruction i: the interpreter runs it.
    Xbyak::Label &exit_at(unsigned i, bool slot)
    {
        labels_.emplace_back();
        exits_.push_back({&labels_.back(), i, slot});
        return labels_.back();
    }

    void leave(uint32_t pc, uint32_t npc, bool done, unsigned count)
    {
        mov(dword[rdi + kOffPc], pc);
        mov(dword[rdi + kOffNpc], npc);
        mov(dword[rdi + kOffDelay], 0);
        mov(dword[rdi + kOffDone], done ? 1 : 0);
        mov(eax, count);
        ret();
    }

    // Computes the address of a load or store of `size` bytes into eax and
    // its memory offset into rax, or leaves at instruction i on a miss.
    void address(const Insn &x, unsigned size, bool store, unsigned i, bool slot)
    {
        Xbyak::Label hit;
        Xbyak::Label &miss = exit_at(i, slot);
        mov(eax, reg(x.rs));
        add(eax, x.imm);
        // The page keeps the misaligned low bits, so a misaligned access
        // never hits and the interpreter raises its address error.
        mov(ecx, eax);
        and_(ecx, ~(kPageSize - size));
        mov(edx, eax);
        shr(edx, kPageShift);
        and_(edx, kSoftSize - 1);
        lea(rdx, ptr[r8 + rdx * 8 + (store ? kOffWrite : 0)]);
        cmp(dword[rdx], ecx);
        je(hit);
        or_(ecx, r9d);
        cmp(dword[rdx], ecx);
        jne(miss, T_NEAR);
        L(hit);
        add(eax, dword[rdx + 4]);
        if (store) {
            mov(ecx, eax);
            shr(ecx, kLineShift);
            movzx(ecx, byte[r11 + rcx]);
            and_(cl, byte[rdi + kOffSmask]);
            cmp(cl, byte[rdi + kOffSval]);
            jne(miss, T_NEAR);
        }
    }

    void set_cmp(const Insn &x, bool imm, bool is_signed)
    {
        mov(eax, reg(x.rs));
        if (imm)
            cmp(eax, x.imm);
        else
            cmp(eax, reg(x.rt));
        if (is_signed)
            setl(al);
        else
            setb(al);
        movzx(eax, al);
        mov(reg(x.rd), eax);
    }

    // One instruction that is not a branch; false (and nothing emitted)
    // when it is not one of ours.
    bool insn(const Insn &x, unsigned i, bool slot)
    {
        if (!plain_op(x.op))
            return false;
        switch (x.op) {
        case kNop: case kSync: case kPref:
            break;
        case kSll: case kSrl: case kSra: case kRotr:
            mov(eax, reg(x.rt));
            if (x.op == kSll) shl(eax, x.sa);
            else if (x.op == kSrl) shr(eax, x.sa);
            else if (x.op == kSra) sar(eax, x.sa);
            else ror(eax, x.sa);
            mov(reg(x.rd), eax);
            break;
        case kSllv: case kSrlv: case kSrav: case kRotrv:
            mov(ecx, reg(x.rs));  // the host masks the count to 5 bits as well
            mov(eax, reg(x.rt));
            if (x.op == kSllv) shl(eax, cl);
            else if (x.op == kSrlv) shr(eax, cl);
            else if (x.op == kSrav) sar(eax, cl);
            else ror(eax, cl);
            mov(reg(x.rd), eax);
            break;
        case kMovz: case kMovn: {
            Xbyak::Label skip;
            mov(eax, reg(x.rt));
            test(eax, eax);
            if (x.op == kMovz) jnz(skip);
            else jz(skip);
            mov(eax, reg(x.rs));
            mov(reg(x.rd), eax);
            L(skip);
            break;
        }
        case kMfhi: case kMflo:
            mov(rcx, ptr[rdi + (x.op == kMfhi ? kOffHi : kOffLo)]);
            mov(eax, dword[rcx]);
            mov(reg(x.rd), eax);
            break;
        case kMthi: case kMtlo:
            mov(rcx, ptr[rdi + (x.op == kMthi ? kOffHi : kOffLo)]);
            mov(eax, reg(x.rs));
            mov(dword[rcx], eax);
            break;
        case kMult: case kMultu:
            mov(eax, reg(x.rs));
            if (x.op == kMult) imul(reg(x.rt));
            else mul(reg(x.rt));
            mov(rcx, ptr[rdi + kOffLo]);
            mov(dword[rcx], eax);
            mov(rcx, ptr[rdi + kOffHi]);
            mov(dword[rcx], edx);
            break;
        case kAdd: case kSub: case kAddi:
            mov(eax, reg(x.rs));
            if (x.op == kAdd) add(eax, reg(x.rt));
            else if (x.op == kSub) sub(eax, reg(x.rt));
            else add(eax, x.imm);
            jo(exit_at(i, slot), T_NEAR);  // the interpreter raises the overflow
            mov(reg(x.rd), eax);
            break;
        case kAddu: case kSubu: case kAnd: case kOr: case kXor: case kNor:
            mov(eax, reg(x.rs));
            if (x.op == kAddu) add(eax, reg(x.rt));
            else if (x.op == kSubu) sub(eax, reg(x.rt));
            else if (x.op == kAnd) and_(eax, reg(x.rt));
            else if (x.op == kXor) xor_(eax, reg(x.rt));
            else or_(eax, reg(x.rt));
            if (x.op == kNor) not_(eax);
            mov(reg(x.rd), eax);
            break;
        case kAddiu: case kAndi: case kOri: case kXori:
            mov(eax, reg(x.rs));
            if (x.op == kAddiu) add(eax, x.imm);
            else if (x.op == kAndi) and_(eax, x.imm);
            else if (x.op == kOri) or_(eax, x.imm);
            else xor_(eax, x.imm);
            mov(reg(x.rd), eax);
            break;
        case kSlt: set_cmp(x, false, true); break;
        case kSltu: set_cmp(x, false, false); break;
        case kSlti: set_cmp(x, true, true); break;
        case kSltiu: set_cmp(x, true, false); break;
        case kMove:
            mov(eax, reg(x.rs));
            mov(reg(x.rd), eax);
            break;
        case kLi: case kLui:
            mov(reg(x.rd), x.imm);
            break;
        case kMul:
            mov(eax, reg(x.rs));
            imul(eax, reg(x.rt));
            mov(reg(x.rd), eax);
            break;
        case kClz: case kClo: {
            Xbyak::Label zero;
            mov(eax, reg(x.rs));
            if (x.op == kClo) not_(eax);
            mov(ecx, 32);
            test(eax, eax);
            jz(zero);
            bsr(eax, eax);
            mov(ecx, 31);
            sub(ecx, eax);
            L(zero);
            mov(reg(x.rd), ecx);
            break;
        }
        case kExt:
            mov(eax, reg(x.rs));
            shr(eax, x.sa);
            if (x.aux < 32)
                and_(eax, (1u << x.aux) - 1);
            mov(reg(x.rd), eax);
            break;
        case kIns: {
            uint32_t mask = (x.aux >= 32 ? 0xffffffffu : ((1u << x.aux) - 1)) << x.sa;
            mov(eax, reg(x.rt));
            and_(eax, ~mask);
            mov(ecx, reg(x.rs));
            shl(ecx, x.sa);
            and_(ecx, mask);
            or_(eax, ecx);
            mov(reg(x.rd), eax);
            break;
        }
        case kWsbh:
            mov(eax, reg(x.rt));
            mov(ecx, eax);
            and_(eax, 0x00ff00ffu);
            shl(eax, 8);
            shr(ecx, 8);
            and_(ecx, 0x00ff00ffu);
            or_(eax, ecx);
            mov(reg(x.rd), eax);
            break;
        case kSeb:
            movsx(eax, byte[rsi + 4 * x.rt]);
            mov(reg(x.rd), eax);
            break;
        case kSeh:
            movsx(eax, word[rsi + 4 * x.rt]);
            mov(reg(x.rd), eax);
            break;
        case kLb: case kLbu:
            address(x, 1, false, i, slot);
            if (x.op == kLb) movsx(eax, byte[r10 + rax]);
            else movzx(eax, byte[r10 + rax]);
            mov(reg(x.rd), eax);
            break;
        case kLh: case kLhu:
            address(x, 2, false, i, slot);
            if (x.op == kLh) movsx(eax, word[r10 + rax]);
            else movzx(eax, word[r10 + rax]);
            mov(reg(x.rd), eax);
            break;
        case kLw:
            address(x, 4, false, i, slot);
            mov(eax, dword[r10 + rax]);
            mov(reg(x.rd), eax);
            break;
        case kSb:
            address(x, 1, true, i, slot);
            mov(edx, reg(x.rt));
            mov(byte[r10 + rax], dl);
            break;
        case kSh:
            address(x, 2, true, i, slot);
            mov(edx, reg(x.rt));
            mov(word[r10 + rax], dx);
            break;
        case kSw:
            address(x, 4, true, i, slot);
            mov(edx, reg(x.rt));
            mov(dword[r10 + rax], edx);
            break;
        default:
            return false;
        }
        return true;
    }

    // A branch at instruction i: the PC after the delay slot goes to the
    // state's npc (a likely branch not taken leaves the block here).
    void branch(const Insn &x, unsigned i)
    {
        uint32_t pc = pc0_ + 4 * i, fall = pc + 8, target = pc + 4 + x.imm;
        if (x.op == kJ || x.op == kJal) {
            if (x.op == kJal)
                mov(reg(31), pc + 8);
            mov(dword[rdi + kOffNpc], ((pc + 4) & 0xf0000000u) | x.imm);
            return;
        }
        if (x.op == kJr || x.op == kJalr) {
            mov(eax, reg(x.rs));  // read before the link: jalr may name it
            mov(dword[rdi + kOffNpc], eax);
            if (x.op == kJalr)
                mov(reg(x.rd), pc + 8);
            return;
        }
        if (x.op == kB) {
            mov(dword[rdi + kOffNpc], target);
            return;
        }
        mov(eax, reg(x.rs));
        if (x.op == kBltzal || x.op == kBgezal || x.op == kBltzall || x.op == kBgezall)
            mov(reg(31), pc + 8);
        Xbyak::Label taken, after;
        bool likely = likely_op(x.op);
        switch (x.op) {
        case kBeq: case kBeql: cmp(eax, reg(x.rt)); je(taken, T_NEAR); break;
        case kBne: case kBnel: cmp(eax, reg(x.rt)); jne(taken, T_NEAR); break;
        case kBlez: case kBlezl: test(eax, eax); jle(taken, T_NEAR); break;
        case kBgtz: case kBgtzl: test(eax, eax); jg(taken, T_NEAR); break;
        case kBltz: case kBltzl: case kBltzal: case kBltzall: test(eax, eax); js(taken, T_NEAR); break;
        default: test(eax, eax); jns(taken, T_NEAR); break;  // bgez, bgezl, bgezal, bgezall
        }
        if (likely) {
            // Not taken: the delay slot is skipped and not counted.
            leave(pc + 8, pc + 12, true, i + 1);
        } else {
            mov(dword[rdi + kOffNpc], fall);
            jmp(after, T_NEAR);
        }
        L(taken);
        mov(dword[rdi + kOffNpc], target);
        L(after);
    }

    JitFn block(const Insn *in, uint32_t pc)
    {
        unsigned n = in->run;
        pc0_ = pc;
        labels_.clear();
        exits_.clear();
        auto fn = getCurr<JitFn>();
        mov(rsi, ptr[rdi + kOffR]);
        mov(r8, ptr[rdi + kOffTab]);
        mov(r9d, dword[rdi + kOffAkey]);
        mov(r10, ptr[rdi + kOffMem]);
        mov(r11, ptr[rdi + kOffFlags]);
        unsigned i = 0;
        bool ended = false;
        for (; i < n && i < kMaxInsns; i++) {
            const Insn &x = in[i];
            if (has_delay_slot(x.op)) {
                if (!branch_op(x.op) || i + 2 != n || has_delay_slot(in[i + 1].op))
                    break;
                branch(x, i);
                if (!insn(in[i + 1], i + 1, true))
                    jmp(exit_at(i + 1, true), T_NEAR);
                mov(eax, dword[rdi + kOffNpc]);
                mov(dword[rdi + kOffPc], eax);
                add(eax, 4);
                mov(dword[rdi + kOffNpc], eax);
                mov(dword[rdi + kOffDelay], 0);
                mov(dword[rdi + kOffDone], 1);
                mov(eax, n);
                ret();
                ended = true;
                break;
            }
            if (!insn(x, i, false))
                break;
        }
        if (!ended)
            leave(pc + 4 * i, pc + 4 * i + 4, i == n, i);
        for (const Exit &e : exits_) {
            L(*e.label);
            mov(dword[rdi + kOffPc], pc + 4 * e.i);
            if (e.slot) {
                mov(dword[rdi + kOffDelay], 1);  // npc holds the branch's target
            } else {
                mov(dword[rdi + kOffNpc], pc + 4 * e.i + 4);
                mov(dword[rdi + kOffDelay], 0);
            }
            mov(dword[rdi + kOffDone], 0);
            mov(eax, e.i);
            ret();
        }
        labels_.clear();
        return fn;
    }
};

// Whether the block at `in` starts with an instruction the translator does.
static bool first_ok(const Insn *in)
{
    if (plain_op(in->op))
        return true;
    return branch_op(in->op) && in->run == 2 && !has_delay_slot(in[1].op);
}

Translator::Translator() : em_(new Emitter), table_(new Entry[1u << kTableBits]) {}

bool Translator::available()
{
    return true;
}

void Translator::flush()
{
    for (unsigned i = 0; i < (1u << kTableBits); i++)
        table_[i] = Entry{};
    em_->reset();
}

JitFn Translator::miss(Entry &e, const Insn *in, uint32_t pc, const CodePage *page)
{
    JitFn fn = nullptr;
    if (first_ok(in)) {
        if (em_->getSize() + kBlockCode > kCodeSize)
            flush();
        fn = em_->block(in, pc);
        blocks_++;
    }
    e = Entry{in, pc, page->gen, fn};
    return fn;
}

#else  // no translator on this host

struct Translator::Emitter {};

Translator::Translator() : table_(new Entry[1u << kTableBits]) {}

bool Translator::available()
{
    return false;
}

void Translator::flush()
{
    for (unsigned i = 0; i < (1u << kTableBits); i++)
        table_[i] = Entry{};
}

JitFn Translator::miss(Entry &e, const Insn *in, uint32_t pc, const CodePage *page)
{
    e = Entry{in, pc, page->gen, nullptr};
    return nullptr;
}

#endif

Translator::~Translator() = default;

} // namespace sim
