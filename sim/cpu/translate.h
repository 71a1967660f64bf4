#pragma once
// Translation of the interpreter's basic blocks to x86-64 host code.
//
// A translated block covers the same instructions as the interpreter's block
// starting at the same decoded entry, or a prefix of them: the translation
// stops before the first instruction it does not handle.  It runs on the
// thread's registers in place and takes only the translation cache's fast
// paths; on a miss, a device or strict-cache store, an overflow, or anything
// else it does not do exactly, it leaves at that instruction with the state
// the interpreter would have there, and the interpreter goes on from it.  So
// every exception, slow access and cache-model effect happens in the
// interpreter, at the same instruction.
//
// Blocks are keyed by their decoded entry (code pages are per memory page,
// so by physical address) and their virtual PC; the mapping of the PC is
// checked by the interpreter's fetch tag before a block is looked up, and a
// code page's generation, bumped whenever its decoded entries change, makes
// a block stale at once.
#include "cpu/cpu.h"
#include "cpu/insn.h"

#include <cstdint>
#include <memory>

namespace sim {

// What translated code reads and writes besides the registers.
struct JitState {
    uint32_t *r;
    uint32_t *hi, *lo;
    uint8_t *mem;
    uint8_t *flags;
    SoftTables *tab;
    uint32_t akey;
    uint8_t smask, sval, pad0, pad1;
    // Out: the state after the last instruction executed.
    uint32_t pc, npc;
    uint32_t delay;
    uint32_t done;  // the block ran to its end (else the interpreter goes on)
};

// Returns the number of instructions executed.
using JitFn = uint32_t (*)(JitState *);

class Translator {
public:
    Translator();
    ~Translator();
    // Whether this host can run translated code.
    static bool available();
    // The translation of the block at `in` (in code page `page`, virtual
    // address `pc`), made on first use; null when its first instruction is
    // one the translator leaves to the interpreter.
    JitFn lookup(const Insn *in, uint32_t pc, const CodePage *page)
    {
        Entry &e = table_[hash(in)];
        if (e.in == in && e.pc == pc && e.gen == page->gen) [[likely]]
            return e.fn;
        return miss(e, in, pc, page);
    }
    void flush();
    uint64_t translated() const { return blocks_; }

private:
    struct Entry {
        const Insn *in = nullptr;
        uint32_t pc = 0, gen = 0;
        JitFn fn = nullptr;
    };
    static constexpr unsigned kTableBits = 16;
    static unsigned hash(const Insn *in)
    {
        uintptr_t v = reinterpret_cast<uintptr_t>(in) >> 4;
        return (unsigned)((v ^ (v >> kTableBits)) & ((1u << kTableBits) - 1));
    }
    JitFn miss(Entry &e, const Insn *in, uint32_t pc, const CodePage *page);

    struct Emitter;
    std::unique_ptr<Emitter> em_;
    std::unique_ptr<Entry[]> table_;
    uint64_t blocks_ = 0;
};

} // namespace sim
