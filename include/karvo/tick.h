#pragma once
// The 1000 Hz tick: each CPU's tick device, the CPU that advances jiffies
// and wall time, and the hooks of the timekeeper, hot-plug and suspend.
#include <karvo/compiler.h>
#include <karvo/ktime.h>
#include <karvo/types.h>

struct clock_event_device;
struct cpumask;
struct hrtimer;

enum tick_device_mode {
    TICKDEV_MODE_PERIODIC,
    TICKDEV_MODE_ONESHOT,
};

struct tick_device {
    struct clock_event_device *device;
    enum tick_device_mode mode;
};

#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

__BEGIN_DECLS
extern int tick_do_timer_cpu;
extern ktime_t tick_period;
extern ktime_t tick_next_period;

void tick_init(void);
void tick_check_new_device(struct clock_event_device *dev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
struct tick_device *tick_get_device(int cpu);
int tick_is_oneshot_available(void);
int tick_oneshot_mode_active(void);
int tick_program_event(ktime_t expires, int force);
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
                        ktime_t nextevt);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_init_highres(void);
void tick_resume_oneshot(void);
void tick_oneshot_notify(void);
void tick_clock_notify(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_irq_enter(void);
void tick_handover_do_timer(void);
void tick_shutdown(unsigned int cpu);
void tick_suspend(void);
void tick_resume(void);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_freeze(void);
void tick_unfreeze(void);

// The per-CPU tick work of every tick: charge the tick, run what is due.
void update_process_times(int user_tick);

// The high-resolution layer's interrupt handler.
void hrtimer_interrupt(struct clock_event_device *dev);
__END_DECLS
