#pragma once
// Translation of the interpreter's basic blocks to x86-64 host code.
//
// A translated block covers the same instructions as the interpreter's block
// starting at the same decoded entry, or a prefix of them: the translation
// stops before the first instruction it does not handle.  It runs on the
// thread's registers in place and takes only the translation cache's fast
// paths; on a miss, a device or strict-cache store, an overflow, a trap, or
// anything else it does not do exactly, it leaves at that instruction with
// the state the interpreter would have there, and the interpreter goes on
// from it.  So every exception, slow access and cache-model effect happens in
// the interpreter, at the same instruction.
//
// Blocks are keyed by their decoded entry (code pages are per memory page,
// so by physical address), their virtual PC and their length; the mapping
// of the PC is checked by the interpreter's fetch tag before a block is
// looked up, and a code page's generation, bumped whenever decoded entries
// are dropped, makes a block stale at once.  An instruction-cache fill only
// turns fill entries into instructions, which no translation covers, so it
// leaves the page's translations valid (a block that grows is translated
// again when the interpreter next looks it up).
//
// A block that ends in a branch to an address in its own page jumps straight
// into the translation of the block there, once that one exists: a chained
// entry checks that the whole block still fits in the instructions left to
// the batch and does not hold the stop address, and records the block in
// the thread's history as the interpreter does.  Within one page the fetch
// mapping is the one the interpreter checked, and translated code changes
// neither the mode nor the mapping, so chained blocks run exactly where the
// interpreter would.  Jumps to other pages and through registers look the
// target up as the interpreter's fetch does on its fast path (the fetch
// table, the code page, the lookup table with the page's generation and the
// block's length) and go back to the interpreter's block loop on any miss.
//
// Only blocks that ran kHotRuns times are translated: boot code runs once,
// and translating it would cost more than interpreting it.
#include "cpu/cpu.h"
#include "cpu/insn.h"

#include <cstdint>
#include <memory>

namespace sim {

// What translated code reads and writes besides the registers.
struct JitState {
    Cpu *cpu;
    uint32_t *r;
    uint32_t *hi, *lo;
    uint8_t *mem;
    uint8_t *flags;
    SoftTables *tab;
    void *hist;          // the history ring: 16-byte {pc, icount} entries
    uint64_t budget;     // instructions the batch has left at entry
    uint64_t ic0;        // the instruction count at entry
    uint32_t hist_pos;   // in and out
    uint32_t stop;       // the stop address, or an address that is never one
    uint32_t akey;
    uint8_t smask, sval, pad0, pad1;
    const CodePage *const *pages;  // the code page of each memory page
    const void *table;             // the translator's lookup table
    // In and out: the code page being run, as the interpreter's fetch
    // (translated code moves to another page through the fetch table).
    const CodePage *code;
    uint32_t code_off;
    uint32_t fetch_tag;
    // Out: the state after the last instruction executed.
    uint32_t pc, npc;
    uint32_t delay;
    uint32_t done;  // at a block boundary (else the interpreter goes on in the block)
    uint32_t left;  // instructions left in the block the interpreter goes on with
    // A chaining jump not linked yet, which the translator links once the
    // block it leads to (entry `link_in`, address `link_pc`) is translated.
    uint8_t *link;
    const Insn *link_in;
    uint32_t link_pc;
};

class Translator {
public:
    // Runs of a block before it is translated.
    static constexpr unsigned kHotRuns = 64;

    // With the strict cache model a store to a line that is not dirty yet
    // only has the line's bookkeeping done before it, which translated code
    // calls for; without it such a store can drop decoded code, and goes to
    // the interpreter.
    explicit Translator(bool strict_cache);
    ~Translator();
    // Whether this host can run translated code.
    static bool available();
    // Translates blocks once they ran `runs` times (at least once).
    void set_hot_runs(unsigned runs) { hot_ = runs ? runs : 1; }
    // The translation of the block at `in` (in code page `page`, virtual
    // address `pc`), or null: not hot yet, or its first instruction is one
    // the translator leaves to the interpreter.
    const void *lookup(const Insn *in, uint32_t pc, const CodePage *page)
    {
        Entry &e = table_[hash(in)];
        if (e.in == in && e.pc == pc && e.gen == page->gen && e.run == in->run) [[likely]] {
            if (e.body) [[likely]]
                return e.body;
            return warm(e, in, pc, page);
        }
        return miss(e, in, pc, page);
    }
    // Runs translated code from `body` (a result of lookup); returns the
    // number of instructions executed, with the state in `js`.
    uint64_t run(JitState *js, const void *body) { return enter_(js, body); }
    // Links the jump that `js` names, if its target is translated by now.
    void link(JitState *js);
    void flush();
    uint64_t translated() const { return blocks_; }
    const void *table() const { return table_; }
    uint64_t linked() const { return links_; }

private:
    // All zero: an empty slot.
    struct Entry {
        const Insn *in;
        uint32_t pc, gen;
        uint16_t run;
        uint16_t hits;       // runs so far; kNever: not translatable
        const void *body;    // entered by the interpreter
        const void *chain;   // entered from another block
    };
    static constexpr uint16_t kNever = 0xffff;
    static constexpr unsigned kTableBits = 13;
    static unsigned hash(const Insn *in)
    {
        uintptr_t v = reinterpret_cast<uintptr_t>(in) >> 4;
        return (unsigned)((v ^ (v >> kTableBits)) & ((1u << kTableBits) - 1));
    }
    const void *miss(Entry &e, const Insn *in, uint32_t pc, const CodePage *page);
    const void *warm(Entry &e, const Insn *in, uint32_t pc, const CodePage *page);
    // The chained entry of the current translation at (in, pc), or null.
    const void *chain_target(const Insn *in, uint32_t pc, const CodePage *page) const;

    struct Emitter;
    std::unique_ptr<Emitter> em_;
    Entry *table_;  // zero-filled pages, touched as blocks are looked up
    uint64_t (*enter_)(JitState *, const void *) = nullptr;
    unsigned hot_ = kHotRuns;
    uint64_t blocks_ = 0, links_ = 0;
    size_t code_resident_ = 0;  // code buffer bytes made resident
};

} // namespace sim
