/*
 * A caller builds a subprocess_info with call_usermodehelper_setup, giving the program path,
 * argument and environment vectors, optional init and cleanup hooks and their data. It then passes
 * that record to call_usermodehelper_exec with one of the HELPER_ wait modes. call_usermodehelper
 * takes the path and vectors directly. The read-lock calls and the disable-depth values work with
 * usermodehelper_disabled.
 */
#pragma once
// Helper programs the kernel starts in user space, and the switch that
// keeps them off while the system cannot run them.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>
#include <karvo/workqueue.h>

struct cred;
struct completion;

#define HELPER_NO_WAIT 0
#define HELPER_WAIT_EXEC 1
#define HELPER_WAIT_PROC 2
// HELPER_KILLABLE is a bit of its own, clear of the values 0 to 2, so it can sit beside one of
// them in a mode.
#define HELPER_KILLABLE 4

enum umh_disable_depth {
    HELPERS_ENABLED = 0,
    HELPERS_FREEZING = 1,
    HELPERS_DISABLED = 2,
};

struct subprocess_info {
    struct work_struct work;
    struct completion *done;
    const char *path;
    char **argv;
    char **envp;
    int wait_mode;
    int result;
    int (*init)(struct subprocess_info *info, struct cred *nw);
    void (*cleanup)(struct subprocess_info *info);
    void *data;
};

__BEGIN_DECLS
extern int usermodehelper_disabled;
extern atomic_t running_helpers;

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *nw),
                                                  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait_mode);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait_mode);

int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int __usermodehelper_disable(enum umh_disable_depth depth);
void usermodehelper_enable(void);
int usermodehelper_disable(void);
__END_DECLS
