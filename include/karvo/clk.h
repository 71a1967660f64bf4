#pragma once
// Board clocks.
#include <karvo/compiler.h>

struct clk;

__BEGIN_DECLS
// The clock's rate in Hz; 0 for a NULL clock.
unsigned long clk_get_rate(struct clk *clk) __weak;
__END_DECLS
