// Module requests: the name goes to the module-loading helper program,
// and a chain of requests that keeps asking for more is cut off.
#include <karvo/async.h>
#include <karvo/atomic.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kmod.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>
#include <karvo/umh.h>

extern "C" {
// An empty path makes every request return 0 without running anything.
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
atomic_t kmod_concurrent = ATOMIC_INIT(0);
// Counts runaway-loop messages, so that at most five are printed.
int kmod_loop_msg;
bool current_is_async(void) __weak;
}

namespace {

constexpr int kMaxKmodConcurrent = 50;

// Frees the two allocations that call_modprobe hands to the helper: the copied name in argv[3] and
// the array itself; the other entries are not allocated.
void free_modprobe_argv(struct subprocess_info *info)
{
    kfree(info->argv[3]);
    kfree(info->argv);
}

char *modprobe_envp[] = {(char *)"HOME=/", (char *)"TERM=karvo", (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin",
                         nullptr};

int call_modprobe(char *module_name, int wait)
{
    char **argv = (char **)kmalloc(sizeof(char *) * 5, GFP_KERNEL);
    if (!argv)
        return -ENOMEM;
    char *name = kstrdup(module_name, GFP_KERNEL);
    if (!name) {
        kfree(argv);
        return -ENOMEM;
    }
    // The command is "modprobe -q -- name"; the "--" keeps a name beginning with '-' from being
    // read as an option.
    argv[0] = modprobe_path;
    argv[1] = (char *)"-q";
    argv[2] = (char *)"--";
    argv[3] = name;
    argv[4] = nullptr;
    struct subprocess_info *info =
        call_usermodehelper_setup(modprobe_path, argv, modprobe_envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
    if (!info) {
        kfree(name);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | HELPER_KILLABLE);
}

} // namespace

extern "C" {

int __request_module(bool wait, const char *fmt, ...)
{
    char module_name[MODULE_NAME_LEN];
    // Waiting for a module from an asynchronous init call can deadlock
    // against the start-up waiting for those calls.
    WARN_ON_ONCE(wait && current_is_async && current_is_async());

    if (!modprobe_path[0])
        return 0;

    va_list args;
    va_start(args, fmt);
    int ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    va_end(args);
    // vsnprintf returns the untruncated length, so MODULE_NAME_LEN or more means the name did not
    // fit.
    if (ret >= MODULE_NAME_LEN)
        return -ENAMETOOLONG;

    // With max_threads at 60 the limit is 30; with 1000 it is 50. The counter is raised before it
    // is checked, so concurrent callers count each other, and every path lowers it again.
    int max_modprobes = min(max_threads / 2, kMaxKmodConcurrent);
    atomic_inc(&kmod_concurrent);
    if (atomic_read(&kmod_concurrent) > max_modprobes) {
        if (kmod_loop_msg < 5) {
            kmod_loop_msg++;
            printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
        }
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }
    ret = call_modprobe(module_name, wait ? HELPER_WAIT_PROC : HELPER_WAIT_EXEC);
    atomic_dec(&kmod_concurrent);
    return ret;
}

} // extern "C"
