// kallsyms: "llvm-nm -n" output on stdin, the assembly of the compressed
// symbol table on stdout.  With no input it writes an empty table, which the
// first link of the image carries in the same place as the real one.
#include <cstdio>
#include <iostream>

#include "kallsyms_table.h"

int main()
{
    kallsyms::text_ranges ranges;
    std::vector<std::string> skipped;
    auto syms = kallsyms::read_nm(std::cin, &ranges, &skipped);
    for (const auto &name : skipped)
        std::fprintf(stderr, "kallsyms: %s is longer than %zu characters, left out\n", name.c_str(),
                     kallsyms::max_name_len);
    if (!syms.empty() && !ranges.have_core()) {
        std::fprintf(stderr, "kallsyms: no _stext/_etext in the symbol list\n");
        return 1;
    }
    try {
        auto table = kallsyms::build(syms, ranges.stext);
        kallsyms::write_asm(std::cout, table);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kallsyms: %s\n", e.what());
        return 1;
    }
    return std::cout.good() ? 0 : 1;
}
