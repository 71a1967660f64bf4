#pragma once
// Clock devices: a driver of a hardware clock publishes it as a character
// device, and a program that opens it uses the descriptor, encoded as a
// negative clock id, with the POSIX clock and timer calls.
#include <karvo/compiler.h>
#include <karvo/kref.h>
#include <karvo/list_types.h>
#include <karvo/rwsem.h>
#include <karvo/types.h>

struct file;
struct module;
struct poll_table_struct;
struct vm_area_struct;
struct timespec64;
struct timex;
struct k_itimer;
struct itimerspec64;
struct posix_clock;

struct posix_clock_operations {
    struct module *owner;
    int (*clock_adjtime)(struct posix_clock *pc, struct timex *tx);
    int (*clock_gettime)(struct posix_clock *pc, struct timespec64 *ts);
    int (*clock_getres)(struct posix_clock *pc, struct timespec64 *ts);
    int (*clock_settime)(struct posix_clock *pc, const struct timespec64 *ts);
    int (*timer_create)(struct posix_clock *pc, struct k_itimer *kit);
    int (*timer_delete)(struct posix_clock *pc, struct k_itimer *kit);
    void (*timer_gettime)(struct posix_clock *pc, struct k_itimer *kit, struct itimerspec64 *tsp);
    int (*timer_settime)(struct posix_clock *pc, struct k_itimer *kit, int flags, struct itimerspec64 *tsp,
                         struct itimerspec64 *old);
    int (*fasync)(struct posix_clock *pc, int fd, struct file *file, int on);
    long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
    int (*mmap)(struct posix_clock *pc, struct vm_area_struct *vma);
    int (*open)(struct posix_clock *pc, unsigned int f_mode);
    unsigned int (*poll)(struct posix_clock *pc, struct file *file, struct poll_table_struct *wait);
    int (*release)(struct posix_clock *pc);
    ssize_t (*read)(struct posix_clock *pc, unsigned int flags, char __user *buf, size_t cnt);
};

// Embedded in the driver's record.  The character device is the single
// device number `devid`; open files find the clock by that number.
struct posix_clock {
    struct posix_clock_operations ops;
    dev_t devid;
    struct kref kref;
    struct rw_semaphore rwsem;
    bool zombie;
    void (*release)(struct posix_clock *clk);
    struct list_head registered;
};

__BEGIN_DECLS
int posix_clock_register(struct posix_clock *clk, dev_t devid);
void posix_clock_unregister(struct posix_clock *clk);
extern const struct file_operations posix_clock_file_operations;
__END_DECLS
