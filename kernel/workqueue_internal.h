#pragma once
// The records shared by the work-queue code and its tests: workers, pools,
// the links from queues to pools, and the queues.
#include <karvo/completion.h>
#include <karvo/idr.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/spinlock.h>
#include <karvo/timer.h>
#include <karvo/types.h>
#include <karvo/workqueue.h>

struct task_struct;
struct device;

// Worker flags; a worker with any of WORKER_NOT_RUNNING is left out of the
// pool's count of running workers.
enum {
    WORKER_DIE = 1 << 1,
    WORKER_IDLE = 1 << 2,
    WORKER_PREP = 1 << 3,
    WORKER_CPU_INTENSIVE = 1 << 6,
    WORKER_UNBOUND = 1 << 7,
    WORKER_REBOUND = 1 << 8,
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,

    POOL_DISASSOCIATED = 1 << 2,

    NR_STD_WORKER_POOLS = 2,
    BUSY_WORKER_HASH_ORDER = 6,
    UNBOUND_POOL_HASH_ORDER = 6,
    WORKER_DESC_LEN = 24,
    WQ_NAME_LEN = 24,

    IDLE_WORKER_TIMEOUT = 300 * 1000,   // jiffies at 1000 Hz
    MAYDAY_INITIAL_TIMEOUT = 10,
    MAYDAY_INTERVAL = 100,
    CREATE_COOLDOWN = 1000,
    RESCUER_NICE_LEVEL = -20,
    HIGHPRI_NICE_LEVEL = -20,
};

struct worker_pool;
struct pool_workqueue;

struct worker {
    union {
        struct list_head entry;   // on idle_list while idle
        struct hlist_node hentry; // in busy_hash while executing
    };
    struct work_struct *current_work;
    work_func_t current_func;
    struct pool_workqueue *current_pwq;
    bool desc_valid;
    struct list_head scheduled;
    struct task_struct *task;
    struct worker_pool *pool;
    struct list_head node;
    unsigned long last_active;
    unsigned int flags;
    int id;
    char desc[WORKER_DESC_LEN];
    struct workqueue_struct *rescue_wq;
};

struct worker_pool {
    spinlock_t lock;
    int cpu;
    int node;
    int id;
    unsigned int flags;
    unsigned long watchdog_ts;
    struct list_head worklist;
    int nr_workers;
    int nr_idle;
    struct list_head idle_list;
    struct timer_list idle_timer;
    struct timer_list mayday_timer;
    struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
    struct mutex manager_arb;
    struct worker *manager;
    struct mutex attach_mutex;
    struct list_head workers;
    struct completion *detach_completion;
    struct ida worker_ida;
    struct workqueue_attrs *attrs;
    struct hlist_node hash_node;
    int refcnt;
    // Changed by the scheduler hooks without the lock: kept off the line
    // the locked fields live on.
    alignas(64) atomic_t nr_running;
    struct callback_head rcu;
};

struct alignas(WORK_PWQ_ALIGN) pool_workqueue {
    struct worker_pool *pool;
    struct workqueue_struct *wq;
    int work_color;
    int flush_color;
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    struct list_head delayed_works;
    struct list_head pwqs_node;
    struct list_head mayday_node;
    struct work_struct unbound_release_work;
    struct callback_head rcu;
};

struct wq_flusher {
    struct list_head list;
    int flush_color;
    struct completion done;
};

struct workqueue_struct {
    struct list_head pwqs;
    struct list_head list;
    struct mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    struct wq_flusher *first_flusher;
    struct list_head flusher_queue;
    struct list_head flusher_overflow;
    struct list_head maydays;
    struct worker *rescuer;
    int nr_drainers;
    int saved_max_active;
    struct workqueue_attrs *unbound_attrs;
    struct pool_workqueue *dfl_pwq;
    struct device *wq_dev;
    char name[WQ_NAME_LEN];
    struct callback_head rcu;
    unsigned int flags;
    struct pool_workqueue __percpu *cpu_pwqs;
    struct pool_workqueue *numa_pwq_tbl[1];
};

__BEGIN_DECLS
extern struct idr worker_pool_idr;
extern struct list_head workqueues;
extern struct mutex wq_pool_mutex;
extern bool wq_online;
extern bool workqueue_freezing;
extern struct cpumask wq_unbound_cpumask;
DECLARE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);

// The worker record of the current task, or none when it is not a worker.
struct worker *current_wq_worker(void);
void wq_worker_waking_up(struct task_struct *task, int cpu);
struct task_struct *wq_worker_sleeping(struct task_struct *task);
__END_DECLS
