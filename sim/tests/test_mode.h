#pragma once
// The execution engine a test run asks for.  ctest runs the board suites
// twice: KARVO_SIM_TEST_TRANSLATE=0 interprets everything, 1 translates every
// block from its first run, so the interpreter and the translator pass the
// same tests.  Unset: the board's own default.
#include "core/board.h"
#include "cpu/core.h"

#include <cstdlib>

namespace sim::test {

inline void apply_test_mode(Board &board)
{
    const char *mode = std::getenv("KARVO_SIM_TEST_TRANSLATE");
    if (!mode || !*mode)
        return;
    for (unsigned t = 0; t < 2; t++) {
        Cpu &c = board.core().tp(t);
        c.set_translate(mode[0] != '0');
        c.set_translate_hot_runs(1);
    }
}

} // namespace sim::test
