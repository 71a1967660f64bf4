// The architecture's time set-up: the board's clock source, then the CP0
// timer as the clock-event device.
#include <asm/bootinfo.h>
#include <karvo/bug.h>
#include <karvo/init.h>
#include <karvo/timekeeping.h>


// The board's clock set-up and the CP0 clock-event device: images without
// the time code leave them out.
extern "C" void plat_time_init(void) __weak;
extern "C" int r4k_clockevent_init(void) __weak;

extern "C" {

int null_perf_irq(void)
{
    return 0;
}

int (*perf_irq)(void) = null_perf_irq;

// The CP0 timer is set up by the clock-event device, never through here.
void plat_timer_setup(void)
{
    BUG();
}

int update_persistent_clock(long long now);

// The board has no writable persistent clock: this reports ENODEV.
int update_persistent_clock64(struct timespec64 now)
{
    return update_persistent_clock(now.tv_sec);
}

void __init time_init(void)
{
    if (plat_time_init)
        plat_time_init();
    else
        start_step_missing("plat_time_init");
    if (r4k_clockevent_init)
        (void)r4k_clockevent_init();
    else
        start_step_missing("r4k_clockevent_init");
}

} // extern "C"
