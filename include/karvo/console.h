#pragma once
// The console registry.  Console drivers register a `console` record; the
// command line picks among them with console=, and every record the log
// buffer gains is written to each enabled console whose turn it is.
//
// Lock order: console_sem before logbuf_lock.  A console's write runs with
// interrupts off and console_sem held, never with logbuf_lock held.
#include <karvo/compiler.h>
#include <karvo/semaphore.h>
#include <karvo/types.h>

struct tty_driver;

#define CONSOLE_REPLAY 1    // print the whole log on registration
#define CONSOLE_PREFERRED 2 // what /dev/console opens; kept at the head of the list
#define CONSOLE_ENABLED 4
#define CONSOLE_BOOT 8      // early console, replaced by the first real one
#define CONSOLE_ANYTIME 16  // may be called on a CPU that is not online yet
#define CONSOLE_EXTENDED 64 // receives the extended rendering

struct console {
    char name[16];
    void (*write)(struct console *con, const char *text, unsigned len);
    int (*read)(struct console *con, char *buf, unsigned len);
    struct tty_driver *(*device)(struct console *con, int *index);
    void (*unblank)(void);
    int (*setup)(struct console *con, char *options);
    int (*match)(struct console *con, char *name, int idx, char *options);
    short flags;
    short index; // -1: any, settled at registration
    int cflag;   // terminal control flags of the driver
    void *data;
    struct console *next;
};

#define for_each_console(con) for (con = console_drivers; con != nullptr; con = con->next)

#define MAX_CMDLINECONSOLES 8

// One console= request.
struct console_cmdline {
    char name[16];
    int index;
    char *options;
};

__BEGIN_DECLS

extern struct console *console_drivers;
extern struct semaphore console_sem;
extern int console_set_on_cmdline;
extern u8 console_suspend_enabled;
extern int keep_bootcon;

void register_console(struct console *newcon);
int unregister_console(struct console *con);
int add_preferred_console(char *name, int idx, char *options);

// The virtual-terminal layer's console switch and its dummy console.
struct consw;
extern const struct consw *conswitchp __weak;
extern const struct consw dummy_con __weak;

void console_lock(void) __acquires(console_sem);
[[nodiscard]] int console_trylock(void) __try_acquires(1, console_sem);
void console_unlock(void) __releases(console_sem);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_unblank(void);
void console_flush_on_panic(void);
struct tty_driver *console_device(int *index);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);
int console_cpu_notify(unsigned int cpu);

// The tty core's notification that the console set changed (weak until it lands).
void console_sysfs_notify(void) __weak;

__END_DECLS
