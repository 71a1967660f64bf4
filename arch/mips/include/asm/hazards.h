#pragma once
// CP0 hazards.  A write to Status takes effect only after the pipeline has
// drained: three no-operations cover the older cores, "ehb" the release-2 ones.
#include <karvo/compiler.h>

#define __irq_disable_hazard() \
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tnop\n\tnop\n\tnop\n\tehb\n\t.set pop" ::: "memory")
#define irq_enable_hazard() __irq_disable_hazard()
#define irq_disable_hazard() __irq_disable_hazard()
#define back_to_back_c0_hazard() __asm__ __volatile__("ehb" ::: "memory")
