#pragma once
// CPU hot-plug as its readers see it.  Weak until the hot-plug code is
// linked in.
#include <karvo/compiler.h>

__BEGIN_DECLS
// While a reader holds it, no CPU comes or goes.
void get_online_cpus(void) __weak;
void put_online_cpus(void) __weak;
__END_DECLS
