/*
 * Ties together the terminal layer's records. A tty_driver points at arrays of tty_struct,
 * tty_port and saved termios pointers. A tty_struct reaches its line discipline through ldisc,
 * guarded by ldisc_sem, and its port through port. A tty_port holds the tty_bufhead, whose chain
 * of tty_buffer chunks stores received characters, each with a flag byte. The declared calls cover
 * drivers, records, flow control, disciplines, flip buffers, ports and the tty lock, and must
 * respect the lock order stated above.
 */
#pragma once
// The terminal layer: drivers, the record of one open line, line
// disciplines, ports with their flip buffers, and the calls drivers and
// disciplines share.
//
// Lock order: tty_mutex, the tty lock (a pty master's before its slave's),
// ldisc_sem held for writing, termios_rwsem.  atomic_write_lock and N_TTY's
// atomic_read_lock come before termios_rwsem.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/kref.h>
#include <karvo/list.h>
#include <karvo/llist.h>
#include <karvo/mutex.h>
#include <karvo/rwsem.h>
#include <karvo/spinlock.h>
#include <karvo/termios.h>
#include <karvo/types.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>

struct file;
struct inode;
struct pid;
struct device;
struct module;
struct cdev;
struct fasync_struct;
struct file_operations;
struct attribute_group;
struct poll_table_struct;
struct serial_icounter_struct;
struct tty_struct;
struct tty_driver;
struct tty_port;

#ifndef POLLIN
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLWRNORM POLLOUT
#endif

#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

#define N_TTY 0
// Discipline numbers run from 0 to NR_LDISCS - 1, that is 0..29, with N_TTY as number 0.
#define NR_LDISCS 30

// Driver types and subtypes; compared as one word, type in the low half.
#define TTY_DRIVER_TYPE_SYSTEM 0x0001
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define TTY_DRIVER_TYPE_PTY 0x0004
#define SERIAL_TYPE_NORMAL 1
#define PTY_TYPE_MASTER 0x0001
#define PTY_TYPE_SLAVE 0x0002
// Packs the type into bits 0-15 and the subtype into bits 16-31 so that one compare checks both. A
// pty master (type 0x0004, subtype 0x0001) gives 0x10004, a pty slave (subtype 0x0002) gives
// 0x20004, and a normal serial driver (0x0003, 1) gives 0x10003. Subtype values repeat across
// types, so compare the whole word and not the subtype alone.
#define TTY_TYPE_WORD(drv) ((u32)(drv)->type | ((u32)(drv)->subtype << 16))
#define TTY_WORD_PTY_MASTER 0x10004u
#define TTY_WORD_PTY_SLAVE 0x20004u
#define TTY_WORD_SERIAL 0x10003u

// Driver flags.
#define TTY_DRIVER_INSTALLED 0x0001
#define TTY_DRIVER_RESET_TERMIOS 0x0002
#define TTY_DRIVER_REAL_RAW 0x0004
#define TTY_DRIVER_DYNAMIC_DEV 0x0008
#define TTY_DRIVER_DEVPTS_MEM 0x0010
#define TTY_DRIVER_HARDWARE_BREAK 0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC 0x0040
#define TTY_DRIVER_UNNUMBERED_NODE 0x0080

// tty flag bits.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_LDISC_HALTED 22

// Per-character flags of received input.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

// Packet-mode status bits.
#define TIOCPKT_DATA 0x00
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20

#define TTY_WRITE_CHUNK 2048
#define N_TTY_BUF_SIZE 4096

// ---- line disciplines -------------------------------------------------------

// The discipline semaphore: low 16 bits count active holders, each waiter
// adds a bias of -0x10000; 0 free, positive readers only, negative when a
// writer holds it or anybody waits.
#define LDSEM_ACTIVE_MASK 0xffff
#define LDSEM_UNLOCKED 0
#define LDSEM_ACTIVE_BIAS 1
#define LDSEM_WAIT_BIAS (-0x10000)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
// A writer adds both biases at once. On a free semaphore the count becomes -0x10000 + 1 = -0xffff:
// negative, yet its low 16 bits still read one active holder. Two readers alone give +2.
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

// count follows the bias scheme above. wait_lock is a raw spinlock over the sleeper lists, and
// readers and writers queue on separate lists.
struct ld_semaphore {
    atomic_t count;
    raw_spinlock_t wait_lock;
    unsigned int wait_readers;
    struct list_head read_wait;
    struct list_head write_wait;
};

// receive_buf and receive_buf2 each take count characters at cp with their flag bytes at fp.
// receive_buf2 also returns an int to its caller where receive_buf returns nothing.
struct tty_ldisc_ops {
    int magic;
    const char *name;
    int num;
    int flags;
    int (*open)(struct tty_struct *tty);
    void (*close)(struct tty_struct *tty);
    void (*flush_buffer)(struct tty_struct *tty);
    ssize_t (*read)(struct tty_struct *tty, struct file *file, u8 __user *buf, size_t nr);
    ssize_t (*write)(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr);
    int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
    void (*set_termios)(struct tty_struct *tty, struct termios *old);
    unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
    int (*hangup)(struct tty_struct *tty);
    void (*receive_buf)(struct tty_struct *tty, const u8 *cp, const char *fp, int count);
    void (*write_wakeup)(struct tty_struct *tty);
    void (*dcd_change)(struct tty_struct *tty, unsigned int status);
    int (*receive_buf2)(struct tty_struct *tty, const u8 *cp, const char *fp, int count);
    struct module *owner;
    int refcount;
};

struct tty_ldisc {
    struct tty_ldisc_ops *ops;
    struct tty_struct *tty;
};

// ---- flip buffers -----------------------------------------------------------

#define TTYB_NORMAL 1 // no flag bytes: every character is normal
// With its flag bytes, a 1792-character chunk needs 3584 bytes plus the header; the default memory
// limit is 65536 bytes per port buffer head.
#define TTY_BUFFER_PAGE 1792
#define TTYB_DEFAULT_MEM_LIMIT 65536

// next and free share storage, so a chunk may sit on only one of the port's chain or its free
// llist at a time. size characters and then size flag bytes trail the header, and used, commit and
// read are offsets into them.
struct tty_buffer {
    union {
        struct tty_buffer *next;
        struct llist_node free;
    };
    int used;
    int size;
    int commit;
    int read;
    int flags;
    // size characters, then size flag bytes, follow the header.
};

// Character data starts just past the header and the flags come size bytes later. For size 256,
// offset 10 lies at header + 10 and its flag at header + 266, so a chunk occupies sizeof(struct
// tty_buffer) + 2 * size bytes.
static inline u8 *char_buf_ptr(struct tty_buffer *b, int ofs) { return (u8 *)(b + 1) + ofs; }
static inline char *flag_buf_ptr(struct tty_buffer *b, int ofs) { return (char *)char_buf_ptr(b, ofs) + b->size; }

struct tty_bufhead {
    struct tty_buffer *head;
    struct work_struct work;
    struct mutex lock;
    atomic_t priority;
    struct tty_buffer sentinel;
    struct llist_head free; // spare 256-character chunks
    atomic_t mem_used;
    int mem_limit;
    struct tty_buffer *tail;
};

// ---- ports ------------------------------------------------------------------

struct tty_port_operations {
    int (*carrier_raised)(struct tty_port *port);
    void (*dtr_rts)(struct tty_port *port, int on);
    void (*shutdown)(struct tty_port *port);
    int (*activate)(struct tty_port *port, struct tty_struct *tty);
    void (*destruct)(struct tty_port *port);
};

// These are bit numbers, not masks. ASYNCB_HUP_NOTIFY is for flags; TTY_PORT_INITIALIZED (bit 0)
// and TTY_PORT_ACTIVE (bit 2) are for iflags and are tested below as 1ul << n. The two zeros name
// bit 0 of different words.
#define ASYNCB_HUP_NOTIFY 0
#define TTY_PORT_INITIALIZED 0
#define TTY_PORT_ACTIVE 2
#define ASYNC_CLOSING_WAIT_NONE 65535

struct tty_port {
    struct tty_bufhead buf;
    struct tty_struct *tty;
    struct tty_struct *itty;
    const struct tty_port_operations *ops;
    spinlock_t lock;
    int blocked_open;
    int count;
    struct wait_queue_head open_wait;
    struct wait_queue_head delta_msr_wait;
    unsigned long flags;
    unsigned long iflags;
    // The two 1-bit fields share one byte, so updating either is a read-modify-write of both, and
    // concurrent writers must share a lock.
    unsigned char console : 1, low_latency : 1;
    struct mutex mutex;
    struct mutex buf_mutex;
    u8 *xmit_buf;
    unsigned int close_delay;
    unsigned int closing_wait;
    int drain_delay;
    struct kref kref;
};

// ---- drivers ----------------------------------------------------------------

struct tty_operations {
    struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
    int (*install)(struct tty_driver *driver, struct tty_struct *tty);
    void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
    int (*open)(struct tty_struct *tty, struct file *filp);
    void (*close)(struct tty_struct *tty, struct file *filp);
    void (*shutdown)(struct tty_struct *tty);
    void (*cleanup)(struct tty_struct *tty);
    int (*write)(struct tty_struct *tty, const u8 *buf, int count);
    int (*put_char)(struct tty_struct *tty, u8 ch);
    void (*flush_chars)(struct tty_struct *tty);
    int (*write_room)(struct tty_struct *tty);
    int (*chars_in_buffer)(struct tty_struct *tty);
    int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(struct tty_struct *tty, struct termios *old);
    void (*throttle)(struct tty_struct *tty);
    void (*unthrottle)(struct tty_struct *tty);
    void (*stop)(struct tty_struct *tty);
    void (*start)(struct tty_struct *tty);
    void (*hangup)(struct tty_struct *tty);
    int (*break_ctl)(struct tty_struct *tty, int state);
    void (*flush_buffer)(struct tty_struct *tty);
    void (*set_ldisc)(struct tty_struct *tty);
    void (*wait_until_sent)(struct tty_struct *tty, int timeout);
    void (*send_xchar)(struct tty_struct *tty, char ch);
    int (*tiocmget)(struct tty_struct *tty);
    int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
    int (*resize)(struct tty_struct *tty, struct winsize *ws);
    int (*set_termiox)(struct tty_struct *tty, void *tnew);
    int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
    const struct file_operations *proc_fops;
};

struct tty_driver {
    int magic;
    struct kref kref;
    struct cdev **cdevs;
    struct module *owner;
    const char *driver_name;
    const char *name;
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    short type;
    short subtype;
    struct termios init_termios;
    unsigned long flags;
    void *proc_entry;
    struct tty_driver *other;
    struct tty_struct **ttys;
    struct tty_port **ports;
    struct termios **saved_termios;
    void *driver_state;
    const struct tty_operations *ops;
    struct list_head tty_drivers;
};

struct tty_struct {
    int magic;
    struct kref kref;
    struct device *dev;
    struct tty_driver *driver;
    const struct tty_operations *ops;
    int index;
    struct ld_semaphore ldisc_sem;
    struct tty_ldisc *ldisc;
    struct mutex atomic_write_lock;
    struct mutex legacy_mutex;
    struct mutex throttle_mutex;
    struct rw_semaphore termios_rwsem;
    struct mutex winsize_mutex;
    spinlock_t ctrl_lock;
    spinlock_t flow_lock;
    struct termios termios, termios_locked;
    void *termiox;
    char name[64];
    struct pid *pgrp;
    struct pid *session;
    unsigned long flags;
    int count;
    struct winsize winsize;
    // stopped and flow_stopped share one word as bit-fields, and so do ctrl_status and packet two
    // lines below. Writing one rewrites its neighbour, so their writers must be serialised.
    unsigned long stopped : 1, flow_stopped : 1;
    int hw_stopped;
    // ctrl_status is 8 bits wide, enough for the TIOCPKT status bits 0x01 to 0x20.
    unsigned long ctrl_status : 8, packet : 1;
    unsigned int receive_room;
    int flow_change;
    struct tty_struct *link;
    struct fasync_struct *fasync;
    struct wait_queue_head write_wait;
    struct wait_queue_head read_wait;
    struct work_struct hangup_work;
    struct work_struct SAK_work;
    void *disc_data;
    void *driver_data;
    spinlock_t files_lock;
    struct list_head tty_files;
    int closing;
    u8 *write_buf;
    int write_cnt;
    struct tty_port *port;
};

struct tty_file_private {
    struct tty_struct *tty;
    struct file *file;
    struct list_head list;
};

#define TTY_THRESHOLD_THROTTLE 128
#define TTY_THRESHOLD_UNTHROTTLE 128

// Each macro reads one control character from the live termios c_cc array, so a changed termios is
// seen on the next use.
#define INTR_CHAR(t) ((t)->termios.c_cc[VINTR])
#define QUIT_CHAR(t) ((t)->termios.c_cc[VQUIT])
#define ERASE_CHAR(t) ((t)->termios.c_cc[VERASE])
#define KILL_CHAR(t) ((t)->termios.c_cc[VKILL])
#define EOF_CHAR(t) ((t)->termios.c_cc[VEOF])
#define TIME_CHAR(t) ((t)->termios.c_cc[VTIME])
#define MIN_CHAR(t) ((t)->termios.c_cc[VMIN])
#define START_CHAR(t) ((t)->termios.c_cc[VSTART])
#define STOP_CHAR(t) ((t)->termios.c_cc[VSTOP])
#define SUSP_CHAR(t) ((t)->termios.c_cc[VSUSP])
#define EOL_CHAR(t) ((t)->termios.c_cc[VEOL])
#define REPRINT_CHAR(t) ((t)->termios.c_cc[VREPRINT])
#define WERASE_CHAR(t) ((t)->termios.c_cc[VWERASE])
#define LNEXT_CHAR(t) ((t)->termios.c_cc[VLNEXT])
#define EOL2_CHAR(t) ((t)->termios.c_cc[VEOL2])

// Mask tests on the four termios flag words. Any set bit of f makes the result true, so a
// multi-bit f asks whether at least one of its bits is set.
static inline bool I_FLAG(const struct tty_struct *t, u32 f) { return t->termios.c_iflag & f; }
static inline bool O_FLAG(const struct tty_struct *t, u32 f) { return t->termios.c_oflag & f; }
static inline bool C_FLAG(const struct tty_struct *t, u32 f) { return t->termios.c_cflag & f; }
static inline bool L_FLAG(const struct tty_struct *t, u32 f) { return t->termios.c_lflag & f; }

__BEGIN_DECLS

extern struct termios tty_std_termios;
extern struct mutex tty_mutex;
extern struct list_head tty_drivers;
extern struct tty_ldisc_ops n_tty_ops;

// Drivers.
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
static inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
    // The same as __tty_alloc_driver with a null owner module.
    return __tty_alloc_driver(lines, nullptr, flags);
}
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
void tty_driver_kref_put(struct tty_driver *driver);
void put_tty_driver(struct tty_driver *driver);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *dev,
                                        void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
u32 tty_devnum(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
int tty_line_name(struct tty_driver *driver, int index, char *p);

// Records.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void release_tty(struct tty_struct *tty, int idx);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
// Whether the file was switched to the hung-up operations.
int tty_hung_up_p(struct file *filp);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);

// Data path helpers.
void tty_wakeup(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, u8 c);
int tty_send_xchar(struct tty_struct *tty, char ch);
void tty_write_message(struct tty_struct *tty, char *msg);
int tty_write_lock(struct tty_struct *tty, int ndelay);
void tty_write_unlock(struct tty_struct *tty);
int send_break(struct tty_struct *tty, unsigned int duration);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void __tty_hangup(struct tty_struct *tty, int exit_session);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);

// Termios and flow.
int tty_set_termios(struct tty_struct *tty, struct termios *kt);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);
void tty_encode_baud_rate(struct tty_struct *tty, u32 ibaud, u32 obaud);
u32 tty_get_baud_rate(struct tty_struct *tty);

// Line disciplines.
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);
void tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
int tty_set_ldisc(struct tty_struct *tty, int disc);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit);
void tty_ldisc_release(struct tty_struct *tty);
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);
void tty_ldisc_begin(void);
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const char *f, int count);

void __init_ldsem(struct ld_semaphore *sem, const char *name, struct lock_class_key *key);
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

// Flip buffers.
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars, char flag, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const char *flags, size_t size);
int tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
void tty_schedule_flip(struct tty_port *port);
int tty_buffer_space_avail(struct tty_port *port);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
static inline int tty_insert_flip_char(struct tty_port *port, u8 ch, char flag)
{
    // Sends one character and its flag through the fixed-flag path with length 1, and returns that
    // call's result unchanged.
    return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}
static inline int tty_insert_flip_string(struct tty_port *port, const u8 *chars, size_t size)
{
    // Tags every character TTY_NORMAL, so the caller supplies no flag bytes.
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

// Ports and the tty lock.
void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                             struct device *device, void *drvdata,
                                             const struct attribute_group **attr_grp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_tty_wakeup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_hangup(struct tty_port *port);
static inline bool tty_port_initialized(const struct tty_port *port)
{
    // A plain unlocked read of iflags, so the answer is only a snapshot while other paths may
    // change the bits.
    return port->iflags & (1ul << TTY_PORT_INITIALIZED);
}
static inline bool tty_port_active(const struct tty_port *port)
{
    return port->iflags & (1ul << TTY_PORT_ACTIVE);
}
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_set_lock_subclass(struct tty_struct *tty);
void tty_buffer_set_lock_subclass(struct tty_port *port);

// Start-up.
void console_init(void);
int tty_init(void);

__END_DECLS
