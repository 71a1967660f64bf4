#include "cpu/translate.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#if defined(__x86_64__) && __has_include(<xbyak/xbyak.h>)
#define SIM_JIT 1
#include <deque>
#include <utility>
#include <vector>
#include <xbyak/xbyak.h>
#else
#define SIM_JIT 0
#endif

namespace sim {

namespace {

constexpr size_t kLargePage = 2u << 20;
// The lookup table: small enough to stay in the host's cache, since the
// interpreter looks up every block it enters, hot or not.
constexpr size_t kTableBytes = (size_t)sizeof(void *) * 5 << 13;

// Anonymous memory in large pages where the host has them: on a virtual
// host a fault per 4 KiB page costs more than translating the code that
// fills it.  Zero-filled; null when the host refuses.
void *map_large(size_t size, bool exec)
{
    int prot = PROT_READ | PROT_WRITE | (exec ? PROT_EXEC : 0);
    void *p = mmap(nullptr, size + kLargePage, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    uintptr_t raw = reinterpret_cast<uintptr_t>(p), at = (raw + kLargePage - 1) & ~(uintptr_t)(kLargePage - 1);
    if (at > raw)
        munmap(p, at - raw);
    munmap(reinterpret_cast<void *>(at + size), raw + kLargePage - at);
    madvise(reinterpret_cast<void *>(at), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(at);
}

// Makes [p, p + size) resident in one call: lookups touch the table all
// over and the code grows page by page, and a fault per 4 KiB page costs
// tens of microseconds on a virtual host.  Without the call pages fault in
// one by one.
void make_resident(void *p, size_t size)
{
    (void)madvise(p, size, MADV_POPULATE_WRITE);
}

} // namespace

#if SIM_JIT

namespace {

constexpr size_t kCodeSize = 32u << 20;
// A block longer than this goes on in the interpreter; it bounds the code
// one block can need, so a block never runs out of buffer halfway.
constexpr unsigned kMaxInsns = 256;
constexpr size_t kBlockCode = kMaxInsns * 256 + 4096;

constexpr size_t kOffCpu = offsetof(JitState, cpu), kOffR = offsetof(JitState, r), kOffHi = offsetof(JitState, hi),
                 kOffLo = offsetof(JitState, lo), kOffMem = offsetof(JitState, mem),
                 kOffFlags = offsetof(JitState, flags), kOffTab = offsetof(JitState, tab),
                 kOffHist = offsetof(JitState, hist), kOffBudget = offsetof(JitState, budget),
                 kOffIc0 = offsetof(JitState, ic0), kOffHistPos = offsetof(JitState, hist_pos),
                 kOffAkey = offsetof(JitState, akey), kOffSmask = offsetof(JitState, smask),
                 kOffSval = offsetof(JitState, sval), kOffPc = offsetof(JitState, pc),
                 kOffNpc = offsetof(JitState, npc), kOffDelay = offsetof(JitState, delay),
                 kOffDone = offsetof(JitState, done), kOffLeft = offsetof(JitState, left),
                 kOffLink = offsetof(JitState, link), kOffLinkIn = offsetof(JitState, link_in),
                 kOffLinkPc = offsetof(JitState, link_pc), kOffStop = offsetof(JitState, stop),
                 kOffPages = offsetof(JitState, pages), kOffTable = offsetof(JitState, table),
                 kOffCode = offsetof(JitState, code), kOffCodeOff = offsetof(JitState, code_off),
                 kOffFetchTag = offsetof(JitState, fetch_tag);
constexpr size_t kOffFetch = offsetof(SoftTables, fetch);
static_assert(offsetof(CodePage, insn) == 0 && sizeof(Insn) == 16);
static_assert(kOffNpc == kOffPc + 4 && kOffDone == kOffDelay + 4 && kOffLeft == kOffDone + 4);
constexpr size_t kOffWrite = offsetof(SoftTables, write);
constexpr unsigned kHistMask = kHistory - 1;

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
    case kLwl: case kLwr: case kSwl: case kSwr:
    case kDiv: case kDivu: case kMadd: case kMaddu: case kMsub: case kMsubu:
    case kTge: case kTgeu: case kTlt: case kTltu: case kTeq: case kTne:
    case kTgei: case kTgeiu: case kTlti: case kTltiu: case kTeqi: case kTnei:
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

// Registers while translated code runs:
//   rdi JitState   rsi guest registers   r8 translation tables   r10 memory
//   r11 line flags   rbx instructions done   r12 budget   r13 count at entry
//   r14d history position   r15 history ring   ebp the PC after a delay slot
//   rax, rcx, rdx, r9 scratch.
struct Translator::Emitter : Xbyak::CodeGenerator {
    explicit Emitter(bool strict, void *buf) : Xbyak::CodeGenerator(kCodeSize, buf), buf_(buf), strict_(strict) {}
    ~Emitter() { munmap(buf_, kCodeSize); }
    Emitter(const Emitter &) = delete;
    Emitter &operator=(const Emitter &) = delete;

    void *const buf_;

    struct Call {
        Xbyak::Label *book, *back;
        unsigned size;
    };
    const bool strict_;
    std::vector<Call> calls_;

    enum class ExitKind : uint8_t { Insn, Slot, Start, Link };
    struct Exit {
        Xbyak::Label *label;
        ExitKind kind;
        unsigned i;          // instruction (Insn, Slot)
        uint32_t pc;         // target (Link)
        const Insn *in;      // target's entry (Link)
        const uint8_t *site; // the jump to link (Link)
    };
    std::deque<Xbyak::Label> labels_;
    std::vector<Exit> exits_;
    uint32_t pc0_ = 0;
    unsigned n_ = 0;
    const Insn *in0_ = nullptr;
    const CodePage *page_ = nullptr;
    Xbyak::Label *chain_ = nullptr, *loop_ = nullptr;
    const uint8_t *epilogue_ = nullptr;
    const uint8_t *dispatch_ = nullptr;

    Xbyak::Address reg(unsigned n) { return dword[rsi + 4 * n]; }

    Xbyak::Label &new_exit(ExitKind kind, unsigned i = 0, uint32_t pc = 0, const Insn *in = nullptr)
    {
        labels_.emplace_back();
        exits_.push_back({&labels_.back(), kind, i, pc, in, nullptr});
        return labels_.back();
    }
    // A side exit before instruction i: the interpreter runs it.
    Xbyak::Label &exit_at(unsigned i, bool slot) { return new_exit(slot ? ExitKind::Slot : ExitKind::Insn, i); }

    // The shared entry and exit, at the start of the buffer:
    // uint64_t enter(JitState *js, const void *body).
    void prologue()
    {
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        mov(rax, rsi);
        mov(rsi, ptr[rdi + kOffR]);
        mov(r8, ptr[rdi + kOffTab]);
        mov(r10, ptr[rdi + kOffMem]);
        mov(r11, ptr[rdi + kOffFlags]);
        mov(r12, ptr[rdi + kOffBudget]);
        mov(r13, ptr[rdi + kOffIc0]);
        mov(r14d, dword[rdi + kOffHistPos]);
        shl(r14d, 4);
        mov(r15, ptr[rdi + kOffHist]);
        mov(qword[rdi + kOffLink], 0);
        xor_(ebx, ebx);
        jmp(rax);
        align(16);
        epilogue_ = getCurr();
        shr(r14d, 4);
        mov(dword[rdi + kOffHistPos], r14d);
        mov(rax, rbx);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
        align(16);
        dispatch();
        align(16);
    }

    // Goes on at the PC in ebp (a block boundary, the count added) in any
    // page: the interpreter's fetch fast path and block lookup, done here;
    // back to the interpreter on any miss.
    void dispatch()
    {
        using E = Translator::Entry;
        static_assert(sizeof(E) == 40);
        Xbyak::Label hit, miss;
        dispatch_ = getCurr();
        test(ebp, 3);
        jnz(miss, T_NEAR);
        mov(eax, ebp);
        shr(eax, kPageShift);
        and_(eax, kSoftSize - 1);
        lea(rdx, ptr[r8 + rax * 8 + kOffFetch]);
        mov(eax, ebp);
        and_(eax, ~(kPageSize - 1));
        cmp(dword[rdx], eax);
        je(hit);
        mov(ecx, eax);
        or_(ecx, dword[rdi + kOffAkey]);
        cmp(dword[rdx], ecx);
        jne(miss, T_NEAR);
        L(hit);
        mov(r9d, eax);  // the fetch tag
        mov(eax, ebp);
        add(eax, dword[rdx + 4]);  // the memory offset
        mov(ecx, eax);
        shr(ecx, kPageShift);
        mov(rdx, ptr[rdi + kOffPages]);
        mov(rcx, ptr[rdx + rcx * 8]);
        test(rcx, rcx);
        jz(miss, T_NEAR);
        // The fetch the interpreter would make: this page from now on.
        mov(dword[rdi + kOffFetchTag], r9d);
        and_(eax, ~(kPageSize - 1));
        mov(dword[rdi + kOffCodeOff], eax);
        mov(ptr[rdi + kOffCode], rcx);
        mov(edx, ebp);
        shr(edx, 2);
        and_(edx, kInsnPerPage - 1);
        shl(edx, 4);
        add(rdx, rcx);  // the entry
        mov(rax, rdx);
        shr(rax, 4);
        mov(r9, rax);
        shr(r9, kTableBits);
        xor_(rax, r9);
        and_(eax, (1u << kTableBits) - 1);
        lea(rax, ptr[rax + rax * 4]);
        mov(r9, ptr[rdi + kOffTable]);
        lea(rax, ptr[r9 + rax * 8]);
        cmp(ptr[rax + offsetof(E, in)], rdx);
        jne(miss, T_NEAR);
        cmp(dword[rax + offsetof(E, pc)], ebp);
        jne(miss, T_NEAR);
        mov(r9d, dword[rcx + offsetof(CodePage, gen)]);
        cmp(dword[rax + offsetof(E, gen)], r9d);
        jne(miss, T_NEAR);
        movzx(r9d, word[rdx + offsetof(Insn, run)]);
        cmp(word[rax + offsetof(E, run)], r9w);
        jne(miss, T_NEAR);
        mov(r9, ptr[rax + offsetof(E, chain)]);
        test(r9, r9);
        jz(miss, T_NEAR);
        jmp(r9);
        L(miss);
        mov(dword[rdi + kOffPc], ebp);
        lea(eax, ptr[rbp + 4]);
        mov(dword[rdi + kOffNpc], eax);
        mov(rax, (uint64_t)0 | (uint64_t)1 << 32);
        mov(qword[rdi + kOffDelay], rax);
        mov(dword[rdi + kOffLeft], 0);
        jmp(epilogue_, T_NEAR);
    }

    void out(uint32_t pc, uint32_t npc, uint32_t delay, uint32_t done, uint32_t left)
    {
        mov(rax, (uint64_t)pc | (uint64_t)npc << 32);
        mov(qword[rdi + kOffPc], rax);
        mov(rax, (uint64_t)delay | (uint64_t)done << 32);
        mov(qword[rdi + kOffDelay], rax);
        mov(dword[rdi + kOffLeft], left);
    }

    // A zero word is a nop unless it ends a run of zeros long enough to be
    // taken for a slide through cleared memory.  Decoded entries other than
    // fill entries change only where the page's generation moves, so a
    // real instruction among the 31 before it settles that for good.
    bool zero_is_nop(unsigned i) const
    {
        unsigned idx = ((pc0_ >> 2) & (kInsnPerPage - 1)) + i;
        if (idx < 31)
            return true;
        const Insn *at = in0_ + i;
        for (unsigned k = 1; k <= 31; k++)
            if (at[-(int)k].op != kZero && at[-(int)k].op != kFill)
                return true;
        return false;
    }

    // Computes the memory offset of a load or store of `size` bytes at
    // rs + imm (aligned down to a word for `word`) into rax, or leaves at
    // instruction i on a miss.
    void address(const Insn &x, unsigned size, bool store, unsigned i, bool slot, bool word = false)
    {
        Xbyak::Label hit;
        Xbyak::Label &miss = exit_at(i, slot);
        eax_from(x.rs);
        add(eax, x.imm);
        if (word)
            and_(eax, ~3u);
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
        or_(ecx, dword[rdi + kOffAkey]);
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
            if (strict_) {
                labels_.emplace_back();
                Xbyak::Label &back = labels_.back();
                labels_.emplace_back();
                Xbyak::Label &book = labels_.back();
                jne(book, T_NEAR);
                L(back);
                calls_.push_back({&book, &back, size});
            } else {
                jne(miss, T_NEAR);
            }
        }
    }

    // The line bookkeeping before a store, out of line: the offset is in
    // rax, which survives, as do the registers the translation keeps.
    void before_store_call(Xbyak::Label &book, Xbyak::Label &back, unsigned size)
    {
        L(book);
        push(rax);
        push(rdi);
        push(rsi);
        push(r8);
        push(r10);
        push(r11);
        sub(rsp, 8);  // the call wants the stack 16-byte aligned
        mov(esi, eax);
        mov(edx, size);
        mov(rdi, ptr[rdi + kOffCpu]);
        mov(rax, (uint64_t)(uintptr_t)&Cpu::jit_before_store);
        call(rax);
        add(rsp, 8);
        pop(r11);
        pop(r10);
        pop(r8);
        pop(rsi);
        pop(rdi);
        pop(rax);
        jmp(back, T_NEAR);
    }

    void set_cmp(const Insn &x, bool imm, bool is_signed)
    {
        eax_from(x.rs);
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

    // HI:LO as one value in rdx (rcx clobbered).
    void load_acc()
    {
        mov(rcx, ptr[rdi + kOffLo]);
        mov(edx, dword[rcx]);
        mov(rcx, ptr[rdi + kOffHi]);
        mov(ecx, dword[rcx]);
        shl(rcx, 32);
        or_(rdx, rcx);
    }
    void store_lo_hi(const Xbyak::Reg32 &lo, const Xbyak::Reg32 &hi)
    {
        mov(rcx, ptr[rdi + kOffLo]);
        mov(dword[rcx], lo);
        mov(rcx, ptr[rdi + kOffHi]);
        mov(dword[rcx], hi);
    }

    // One instruction that is not a branch; false (and nothing emitted)
    // when it is not one of ours.
    // eax holds the value of one guest register after most instructions
    // (registers are written through, so memory always has it too); the
    // next instruction takes it from there rather than waiting for the
    // store to come back.  -1: none.  Reset wherever code paths join.
    int eax_reg_ = -1, have_ = -1;
    void eax_from(unsigned n)
    {
        if ((int)n != have_)
            mov(eax, reg(n));
    }
    // Whether the instruction ends with eax holding the value it wrote to rd.
    static bool leaves_eax(unsigned op)
    {
        switch (op) {
        case kSll: case kSrl: case kSra: case kRotr: case kSllv: case kSrlv: case kSrav: case kRotrv:
        case kMfhi: case kMflo: case kAdd: case kSub: case kAddi:
        case kAddu: case kSubu: case kAnd: case kOr: case kXor: case kNor:
        case kAddiu: case kAndi: case kOri: case kXori: case kSlt: case kSltu: case kSlti: case kSltiu:
        case kMove: case kMul: case kExt: case kIns: case kWsbh: case kSeb: case kSeh:
        case kLb: case kLbu: case kLh: case kLhu: case kLw: case kLwl: case kLwr:
            return true;
        default:
            return false;
        }
    }

    bool insn(const Insn &x, unsigned i, bool slot)
    {
        have_ = eax_reg_;
        eax_reg_ = -1;
        if ((x.op == kZero && zero_is_nop(i)) || x.op == kNop || x.op == kSync || x.op == kPref) {
            eax_reg_ = have_;
            return true;
        }
        if (!plain_op(x.op))
            return false;
        bool ok = insn_body(x, i, slot);
        if (ok && leaves_eax(x.op))
            eax_reg_ = x.rd;
        have_ = -1;
        return ok;
    }

    bool insn_body(const Insn &x, unsigned i, bool slot)
    {
        switch (x.op) {
        case kSll: case kSrl: case kSra: case kRotr:
            eax_from(x.rt);
            if (x.op == kSll) shl(eax, x.sa);
            else if (x.op == kSrl) shr(eax, x.sa);
            else if (x.op == kSra) sar(eax, x.sa);
            else ror(eax, x.sa);
            mov(reg(x.rd), eax);
            break;
        case kSllv: case kSrlv: case kSrav: case kRotrv:
            mov(ecx, reg(x.rs));  // the host masks the count to 5 bits as well
            eax_from(x.rt);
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
            store_lo_hi(eax, edx);
            break;
        case kMadd: case kMaddu: case kMsub: case kMsubu: {
            bool is_signed = x.op == kMadd || x.op == kMsub;
            if (is_signed) {
                movsxd(rax, reg(x.rs));
                movsxd(rdx, reg(x.rt));
            } else {
                mov(eax, reg(x.rs));
                mov(edx, reg(x.rt));
            }
            imul(rax, rdx);  // the low 64 bits: the whole product either way
            load_acc();
            if (x.op == kMadd || x.op == kMaddu) add(rdx, rax);
            else sub(rdx, rax);
            mov(rax, rdx);
            shr(rax, 32);
            store_lo_hi(edx, eax);
            break;
        }
        case kDiv: case kDivu: {
            // A zero divisor and the one signed overflow go to the
            // interpreter, which has this core's results for them.
            Xbyak::Label &odd = exit_at(i, slot);
            mov(r9d, reg(x.rt));
            test(r9d, r9d);
            jz(odd, T_NEAR);
            mov(eax, reg(x.rs));
            if (x.op == kDiv) {
                Xbyak::Label ok;
                cmp(r9d, -1);
                jne(ok);
                cmp(eax, 0x80000000u);
                je(odd, T_NEAR);
                L(ok);
                cdq();
                idiv(r9d);
            } else {
                xor_(edx, edx);
                div(r9d);
            }
            store_lo_hi(eax, edx);
            break;
        }
        case kAdd: case kSub: case kAddi:
            eax_from(x.rs);
            if (x.op == kAdd) add(eax, reg(x.rt));
            else if (x.op == kSub) sub(eax, reg(x.rt));
            else add(eax, x.imm);
            jo(exit_at(i, slot), T_NEAR);  // the interpreter raises the overflow
            mov(reg(x.rd), eax);
            break;
        case kAddu: case kSubu: case kAnd: case kOr: case kXor: case kNor: {
            // The commutative ones take whichever operand eax holds.
            unsigned a = x.rs, b = x.rt;
            if (x.op != kSubu && (int)b == have_ && (int)a != have_)
                std::swap(a, b);
            eax_from(a);
            if (x.op == kAddu) add(eax, reg(b));
            else if (x.op == kSubu) sub(eax, reg(b));
            else if (x.op == kAnd) and_(eax, reg(b));
            else if (x.op == kXor) xor_(eax, reg(b));
            else or_(eax, reg(b));
            if (x.op == kNor) not_(eax);
            mov(reg(x.rd), eax);
            break;
        }
        case kAddiu: case kAndi: case kOri: case kXori:
            eax_from(x.rs);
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
        case kTge: case kTgeu: case kTlt: case kTltu: case kTeq: case kTne:
        case kTgei: case kTgeiu: case kTlti: case kTltiu: case kTeqi: case kTnei: {
            // A trap that fires goes to the interpreter, which raises it.
            Xbyak::Label &fire = exit_at(i, slot);
            mov(eax, reg(x.rs));
            bool imm = x.op >= kTgei && x.op <= kTnei;
            if (imm) cmp(eax, x.imm);
            else cmp(eax, reg(x.rt));
            switch (x.op) {
            case kTge: case kTgei: jge(fire, T_NEAR); break;
            case kTgeu: case kTgeiu: jae(fire, T_NEAR); break;
            case kTlt: case kTlti: jl(fire, T_NEAR); break;
            case kTltu: case kTltiu: jb(fire, T_NEAR); break;
            case kTeq: case kTeqi: je(fire, T_NEAR); break;
            default: jne(fire, T_NEAR); break;
            }
            break;
        }
        case kMove:
            eax_from(x.rs);
            mov(reg(x.rd), eax);
            break;
        case kLi: case kLui:
            mov(reg(x.rd), x.imm);
            break;
        case kMul:
            eax_from(x.rs);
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
            eax_from(x.rs);
            shr(eax, x.sa);
            if (x.aux < 32)
                and_(eax, (1u << x.aux) - 1);
            mov(reg(x.rd), eax);
            break;
        case kIns: {
            uint32_t mask = (x.aux >= 32 ? 0xffffffffu : ((1u << x.aux) - 1)) << x.sa;
            eax_from(x.rt);
            and_(eax, ~mask);
            mov(ecx, reg(x.rs));
            shl(ecx, x.sa);
            and_(ecx, mask);
            or_(eax, ecx);
            mov(reg(x.rd), eax);
            break;
        }
        case kWsbh:
            eax_from(x.rt);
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
        case kLwl: case kLwr:
            // The word that holds the address, merged into rt by the byte
            // offset (little-endian: lwl takes the low bytes up to it into
            // the top of rt, lwr the bytes from it into the bottom).
            address(x, 4, false, i, slot, true);
            mov(edx, dword[r10 + rax]);
            mov(ecx, reg(x.rs));
            add(ecx, x.imm);
            and_(ecx, 3);
            if (x.op == kLwl) {
                xor_(ecx, 3);
                shl(ecx, 3);
                shl(edx, cl);
                mov(eax, 1);
                shl(eax, cl);
                dec(eax);
            } else {
                shl(ecx, 3);
                shr(edx, cl);
                mov(eax, 0xffffffffu);
                shr(eax, cl);
                not_(eax);
            }
            and_(eax, reg(x.rt));
            or_(eax, edx);
            mov(reg(x.rd), eax);
            break;
        case kSwl: case kSwr:
            address(x, 4, true, i, slot, true);
            mov(ecx, reg(x.rs));
            add(ecx, x.imm);
            and_(ecx, 3);
            mov(edx, reg(x.rt));
            mov(r9d, 0xffffffffu);
            if (x.op == kSwl) {
                xor_(ecx, 3);
                shl(ecx, 3);
                shr(edx, cl);
                shr(r9d, cl);
            } else {
                shl(ecx, 3);
                shl(edx, cl);
                shl(r9d, cl);
            }
            not_(r9d);
            and_(r9d, dword[r10 + rax]);
            or_(r9d, edx);
            mov(dword[r10 + rax], r9d);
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

    // Control goes on at `pc` (a block boundary; the count is added): into
    // the translation there when it is known, else back to the interpreter.
    void jump_to(uint32_t pc, const Translator &xl)
    {
        if ((pc ^ pc0_) >> kPageShift) {
            mov(ebp, pc);
            jmp(dispatch_, T_NEAR);
            return;
        }
        const Insn *in = in0_ - ((pc0_ >> 2) & (kInsnPerPage - 1)) + ((pc >> 2) & (kInsnPerPage - 1));
        if (in == in0_) {
            jmp(*loop_, T_NEAR);  // a loop on itself: the stop address is not in it
            return;
        }
        if (const void *to = xl.chain_target(in, pc, page_)) {
            jmp(to, T_NEAR);
            return;
        }
        Xbyak::Label &stub = new_exit(ExitKind::Link, 0, pc, in);
        jmp(stub, T_NEAR);
        exits_.back().site = getCurr() - 4;
    }

    // The branch at instruction i and its delay slot, which end the block.
    void branch(const Insn &x, unsigned i, const Translator &xl)
    {
        uint32_t pc = pc0_ + 4 * i, fall = pc + 8, target = pc + 4 + x.imm;
        eax_reg_ = -1;  // the compare below takes eax
        enum { Static, Cond, Indirect } kind = Cond;
        Xbyak::Label not_taken;
        bool likely = likely_op(x.op);
        if (x.op == kJ || x.op == kJal) {
            if (x.op == kJal)
                mov(reg(31), pc + 8);
            target = ((pc + 4) & 0xf0000000u) | x.imm;
            kind = Static;
        } else if (x.op == kB) {
            kind = Static;
        } else if (x.op == kJr || x.op == kJalr) {
            mov(ebp, reg(x.rs));  // read before the link: jalr may name it
            if (x.op == kJalr)
                mov(reg(x.rd), pc + 8);
            kind = Indirect;
        } else {
            mov(eax, reg(x.rs));
            if (x.op == kBltzal || x.op == kBgezal || x.op == kBltzall || x.op == kBgezall)
                mov(reg(31), pc + 8);
            switch (x.op) {
            case kBeq: case kBeql: case kBne: case kBnel: cmp(eax, reg(x.rt)); break;
            default: test(eax, eax); break;
            }
            // ecx: 1 when taken.
            switch (x.op) {
            case kBeq: case kBeql: sete(cl); break;
            case kBne: case kBnel: setne(cl); break;
            case kBlez: case kBlezl: setle(cl); break;
            case kBgtz: case kBgtzl: setg(cl); break;
            case kBltz: case kBltzl: case kBltzal: case kBltzall: sets(cl); break;
            default: setns(cl); break;  // bgez, bgezl, bgezal, bgezall
            }
            if (likely) {
                // Not taken: the delay slot is skipped and not counted.
                test(cl, cl);
                jz(not_taken, T_NEAR);
                kind = Static;
            } else {
                mov(ebp, fall);
                mov(edx, target);
                test(cl, cl);
                cmovnz(ebp, edx);
            }
        }
        if (kind == Static)
            mov(ebp, target);
        if (!insn(in0_[i + 1], i + 1, true))
            jmp(exit_at(i + 1, true), T_NEAR);
        add(rbx, i + 2);
        if (kind == Static) {
            jump_to(target, xl);
        } else if (kind == Cond) {
            Xbyak::Label to_fall;
            cmp(ebp, target);
            jne(to_fall, T_NEAR);
            jump_to(target, xl);
            L(to_fall);
            jump_to(fall, xl);
        } else {
            jmp(dispatch_, T_NEAR);
        }
        if (likely) {
            L(not_taken);
            add(rbx, i + 1);
            jump_to(fall, xl);
        }
    }

    // Returns the chained entry; *body the interpreter's.
    const void *block(const Insn *in, uint32_t pc, const CodePage *page, const Translator &xl, const void **body)
    {
        n_ = in->run < kMaxInsns ? in->run : kMaxInsns;
        pc0_ = pc;
        in0_ = in;
        page_ = page;
        labels_.clear();
        exits_.clear();
        calls_.clear();
        labels_.emplace_back();
        chain_ = &labels_.back();
        labels_.emplace_back();
        loop_ = &labels_.back();
        align(16);
        const void *chain = getCurr();
        L(*chain_);
        // Entered from another block of this page, which ran under the
        // page's present generation, so this one is current too (links are
        // made only between blocks of one generation).  The whole block
        // must fit in the batch and must not hold the stop address, and the
        // history gets its start.
        Xbyak::Label &start = new_exit(ExitKind::Start);
        mov(eax, dword[rdi + kOffStop]);
        sub(eax, pc);
        cmp(eax, 4 * in->run);
        jb(start, T_NEAR);
        L(*loop_);
        lea(rax, ptr[rbx + in->run]);
        cmp(rax, r12);
        ja(start, T_NEAR);
        add(r14d, 16);
        and_(r14d, kHistMask << 4);
        mov(dword[r15 + r14], pc);
        lea(rcx, ptr[r13 + rbx]);
        mov(qword[r15 + r14 + 8], rcx);
        *body = getCurr();
        eax_reg_ = -1;
        unsigned i = 0;
        bool ended = false;
        for (; i < n_; i++) {
            const Insn &x = in[i];
            if (has_delay_slot(x.op)) {
                if (branch_op(x.op) && i + 2 == in->run && !has_delay_slot(in[i + 1].op)) {
                    branch(x, i, xl);
                    ended = true;
                }
                break;
            }
            if (!insn(x, i, false))
                break;
        }
        if (!ended) {
            if (i == in->run) {
                add(rbx, i);
                jump_to(pc + 4 * i, xl);
            } else {
                jmp(exit_at(i, false), T_NEAR);
            }
        }
        for (const Exit &e : exits_) {
            L(*e.label);
            switch (e.kind) {
            case ExitKind::Insn:
                out(pc + 4 * e.i, pc + 4 * e.i + 4, 0, 0, in->run - e.i);
                add(rbx, e.i);
                break;
            case ExitKind::Slot:
                // The branch is done: npc holds where it goes.
                mov(dword[rdi + kOffPc], pc + 4 * e.i);
                mov(dword[rdi + kOffNpc], ebp);
                mov(rax, (uint64_t)1 | (uint64_t)0 << 32);
                mov(qword[rdi + kOffDelay], rax);
                mov(dword[rdi + kOffLeft], 1);
                add(rbx, e.i);
                break;
            case ExitKind::Start:
                out(pc, pc + 4, 0, 1, 0);
                break;
            case ExitKind::Link:
                out(e.pc, e.pc + 4, 0, 1, 0);
                mov(rax, (uint64_t)(uintptr_t)e.site);
                mov(qword[rdi + kOffLink], rax);
                mov(rax, (uint64_t)(uintptr_t)e.in);
                mov(qword[rdi + kOffLinkIn], rax);
                mov(dword[rdi + kOffLinkPc], e.pc);
                break;
            }
            jmp(epilogue_, T_NEAR);
        }
        for (const Call &c : calls_)
            before_store_call(*c.book, *c.back, c.size);
        labels_.clear();
        exits_.clear();
        calls_.clear();
        return chain;
    }
};

// Whether the block at `in` starts with an instruction the translator does.
static bool first_ok(const Insn *in)
{
    if (plain_op(in->op) || in->op == kZero)
        return true;
    return branch_op(in->op) && in->run == 2 && !has_delay_slot(in[1].op);
}

Translator::Translator(bool strict_cache)
{
    static_assert(sizeof(Entry) * (1u << kTableBits) == kTableBytes);
    table_ = static_cast<Entry *>(map_large(kTableBytes, false));
    void *code = map_large(kCodeSize, true);
    if (!table_ || !code) {
        std::fprintf(stderr, "karvo-sim: cannot map memory for the translator\n");
        std::abort();
    }
    make_resident(table_, kTableBytes);
    make_resident(code, kLargePage);
    code_resident_ = kLargePage;
    em_.reset(new Emitter(strict_cache, code));
    enter_ = em_->getCurr<uint64_t (*)(JitState *, const void *)>();
    em_->prologue();
}

bool Translator::available()
{
    return true;
}

void Translator::flush()
{
    std::memset(static_cast<void *>(table_), 0, sizeof(Entry) << kTableBits);
    em_->reset();
    enter_ = em_->getCurr<uint64_t (*)(JitState *, const void *)>();
    em_->prologue();
}

const void *Translator::chain_target(const Insn *in, uint32_t pc, const CodePage *page) const
{
    const Entry &e = table_[hash(in)];
    if (e.in == in && e.pc == pc && e.gen == page->gen && e.body)
        return e.chain;
    return nullptr;
}

const void *Translator::miss(Entry &e, const Insn *in, uint32_t pc, const CodePage *page)
{
    e = Entry{in, pc, page->gen, in->run, 0, nullptr, nullptr};
    if (!first_ok(in))
        e.hits = kNever;
    return warm(e, in, pc, page);
}

const void *Translator::warm(Entry &e, const Insn *in, uint32_t pc, const CodePage *page)
{
    if (e.hits == kNever || ++e.hits < hot_)
        return nullptr;
    if (em_->getSize() + kBlockCode > kCodeSize) {
        flush();
        e = Entry{in, pc, page->gen, in->run, 0, nullptr, nullptr};
    }
    if (em_->getSize() + kBlockCode > code_resident_ && code_resident_ < kCodeSize) {
        make_resident(static_cast<uint8_t *>(em_->buf_) + code_resident_, kLargePage);
        code_resident_ += kLargePage;
    }
    const void *body = nullptr;
    e.chain = em_->block(in, pc, page, *this, &body);
    e.body = body;
    blocks_++;
    return body;
}

void Translator::link(JitState *js)
{
    const Insn *in = js->link_in;
    uint32_t pc = js->link_pc;
    const CodePage *page = reinterpret_cast<const CodePage *>(in - ((pc >> 2) & (kInsnPerPage - 1)));
    const void *to = chain_target(in, pc, page);
    if (!to)
        return;
    uint8_t *site = js->link;
    int32_t rel = (int32_t)(reinterpret_cast<const uint8_t *>(to) - (site + 4));
    std::memcpy(site, &rel, 4);
    links_++;
}

#else  // no translator on this host

struct Translator::Emitter {};

Translator::Translator(bool)
{
    table_ = static_cast<Entry *>(map_large(kTableBytes, false));
    if (!table_) {
        std::fprintf(stderr, "karvo-sim: cannot map memory for the translator\n");
        std::abort();
    }
    make_resident(table_, kTableBytes);
}

bool Translator::available()
{
    return false;
}

void Translator::flush()
{
    std::memset(static_cast<void *>(table_), 0, sizeof(Entry) << kTableBits);
}

const void *Translator::chain_target(const Insn *, uint32_t, const CodePage *) const
{
    return nullptr;
}

const void *Translator::miss(Entry &e, const Insn *in, uint32_t pc, const CodePage *page)
{
    e = Entry{in, pc, page->gen, in->run, kNever, nullptr, nullptr};
    return nullptr;
}

const void *Translator::warm(Entry &, const Insn *, uint32_t, const CodePage *)
{
    return nullptr;
}

void Translator::link(JitState *) {}

#endif

Translator::~Translator()
{
    munmap(static_cast<void *>(table_), kTableBytes);
}

} // namespace sim
