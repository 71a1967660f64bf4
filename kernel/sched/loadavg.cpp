// The system load averages: every CPU folds its count of active tasks
// (running plus uninterruptible) into calc_load_tasks once per LOAD_FREQ,
// and the global fold ten ticks later decays the three averages towards it.
#include "sched.h"

#define LOAD_FREQ 5001
#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

extern "C" {
unsigned long avenrun[3];
atomic_t calc_load_tasks;
extern unsigned long calc_load_update;
}

extern "C" void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (avenrun[i] + offset) << shift;
}

extern "C" long calc_load_fold_active(struct rq *rq, long adjust)
{
    long nr_active = (long)rq->nr_running - adjust + (long)rq->nr_uninterruptible;
    long delta = 0;
    if (nr_active != rq->calc_load_active) {
        delta = nr_active - rq->calc_load_active;
        rq->calc_load_active = nr_active;
    }
    return delta;
}

// One step of decay; a rising (or steady) average is rounded up, a falling
// one down.
extern "C" unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

extern "C" void calc_global_load_tick(struct rq *rq)
{
    if (time_before(jiffies_or_zero(), rq->calc_load_update))
        return;
    long delta = calc_load_fold_active(rq, 0);
    if (delta)
        atomic_add((int)delta, &calc_load_tasks);
    rq->calc_load_update += LOAD_FREQ;
}

extern "C" void calc_global_load(unsigned long ticks)
{
    if (time_before(jiffies_or_zero(), calc_load_update + 10))
        return;
    long active = atomic_read(&calc_load_tasks);
    active = active > 0 ? active * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, (unsigned long)active);
    avenrun[1] = calc_load(avenrun[1], EXP_5, (unsigned long)active);
    avenrun[2] = calc_load(avenrun[2], EXP_15, (unsigned long)active);
    calc_load_update += LOAD_FREQ;
}
