// The "tty" class: every terminal line's device belongs to it, so that its
// node appears under /dev and its attributes under /sys/class/tty.
#include <karvo/device.h>
#include <karvo/init.h>
#include <karvo/printk.h>

extern "C" {
extern void *tty_class;
int tty_class_init(void);
}

static struct class_ tty_class_record = {.name = "tty"};

int __init tty_class_init(void)
{
    int err = class_register(&tty_class_record);
    if (err) {
        pr_err("tty: the tty class could not be registered: %d\n", err);
        return err;
    }
    tty_class = &tty_class_record;
    return 0;
}
postcore_initcall(tty_class_init);
