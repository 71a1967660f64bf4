// The command line at start-up: early options, the words no parameter
// takes (obsolete-style options, then init's environment and arguments),
// the words after "--", and the boot options of start-up itself.
#include <karvo/bootmem.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/moduleparam.h>
#include <karvo/printk.h>
#include <karvo/string.h>

#include "boot_params.h"

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=karvo", nullptr};
const char *panic_later, *panic_param;
char *execute_command;
char *ramdisk_execute_command;
unsigned int reset_devices;
bool initcall_debug;
LIST_HEAD(blacklisted_initcalls);

core_param(initcall_debug, initcall_debug, bool, 0644);

// parse_args cut "name=value" (the value possibly quoted) into two strings;
// this puts the word back together in place.
int repair_env_string(char *param, char *val, const char *doing, void *arg)
{
    if (!val)
        return 0;
    size_t len = strlen(param);
    if (val == param + len + 1) {
        val[-1] = '=';
    } else if (val == param + len + 2) {
        // A quote stood between the '=' and the value.
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    }
    return 0;
}

// Options written the old way, as a __setup string that starts the word.
// An early option's word is taken (the early pass saw it already) when the
// option string is the whole name.
static int __init obsolete_checksetup(char *line)
{
    int had_early_param = 0;
    for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = 1;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return 1;
        } else if (p->setup_func(line + n)) {
            return 1;
        }
    }
    return had_early_param;
}

// Puts `word` in the first free slot of an init table of `slots` entries
// before its terminating null.  A full table is not fatal yet: the panic
// waits until the console can say which table and word.
static void add_to_init_table(const char **table, int slots, const char *which, const char *word)
{
    for (int i = 0; i < slots; i++) {
        if (!table[i]) {
            table[i] = word;
            return;
        }
    }
    panic_later = which;
    panic_param = word;
}

int __init unknown_bootoption(char *param, char *val, const char *doing, void *arg)
{
    // The name with its '=', measured before the word is put back together.
    size_t name_len = strlen(param) + 1;
    repair_env_string(param, val, doing, arg);

    if (obsolete_checksetup(param))
        return 0;

    // module.parameter of a module that is not built in.
    char *dot = strchr(param, '.');
    if (dot && (!val || dot < val))
        return 0;

    if (panic_later)
        return 0;

    if (val) {
        // Environment: the same name again replaces the earlier string.
        for (int i = 0; i <= MAX_INIT_ENVS && envp_init[i]; i++) {
            if (!strncmp(param, envp_init[i], name_len)) {
                envp_init[i] = param;
                return 0;
            }
        }
        add_to_init_table(envp_init, MAX_INIT_ENVS + 1, "env", param);
    } else {
        add_to_init_table(argv_init, MAX_INIT_ARGS + 1, "init", param);
    }
    return 0;
}

// Every word after "--" goes to init's arguments, '=' and all.
int __init set_init_arg(char *param, char *val, const char *doing, void *arg)
{
    if (panic_later)
        return 0;
    repair_env_string(param, val, doing, arg);
    add_to_init_table(argv_init, MAX_INIT_ARGS + 1, "init", param);
    return 0;
}

// Every early record of that name is called; "console" also reaches the
// early console's option.
int __init do_early_param(char *param, char *val, const char *doing, void *arg)
{
    for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0)
                pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

void __init parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

// Runs once: setup_arch calls it first, start_kernel again.
void __init parse_early_param(void)
{
    static bool done __initdata;
    static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;
    if (done)
        return;
    strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = true;
}

// ---- the boot options of start-up -------------------------------------------

static void __init drop_init_args(void)
{
    for (int i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
}

// init= names the first program; arguments collected before it are dropped.
static int __init init_setup(char *str)
{
    execute_command = str;
    drop_init_args();
    return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
    ramdisk_execute_command = str;
    drop_init_args();
    return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init loglevel(char *str)
{
    int newlevel;
    if (str && get_option(&str, &newlevel)) {
        console_loglevel = newlevel;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char *str)
{
    console_loglevel = CONSOLE_LOGLEVEL_QUIET;
    return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *str)
{
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
    return 0;
}
early_param("debug", debug_kernel);

static int __init set_reset_devices(char *str)
{
    reset_devices = 1;
    return 1;
}
__setup("reset_devices", set_reset_devices);

// Returns 0: the word also goes on to init's environment.
static int __init initcall_blacklist(char *str)
{
    char *str_entry;
    while ((str_entry = strsep(&str, ",")) != nullptr) {
        pr_debug("blacklisting initcall %s\n", str_entry);
        auto *entry = static_cast<struct blacklist_entry *>(
            __alloc_bootmem(sizeof(struct blacklist_entry), 64, 0));
        entry->buf = static_cast<char *>(__alloc_bootmem(strlen(str_entry) + 1, 64, 0));
        strcpy(entry->buf, str_entry);
        list_add(&entry->next, &blacklisted_initcalls);
    }
    return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);
