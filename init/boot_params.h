#pragma once
// What start-up does with the command line besides the parameter parser:
// the handlers it gives parse_args, init's argument and environment tables,
// and the boot options that belong to start-up itself.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/types.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

// A name of the init-call black list (initcall_blacklist=).
struct blacklist_entry {
    struct list_head next;
    char *buf;
};

__BEGIN_DECLS

// Slot 0 is the program; 32 arguments at most follow, then a null.
extern const char *argv_init[MAX_INIT_ARGS + 2];
// 33 strings at most, "HOME=/" and "TERM=karvo" included, then a null.
extern const char *envp_init[MAX_INIT_ENVS + 2];
// An overflow of either table: "init" or "env", and the word that did not fit.
extern const char *panic_later, *panic_param;
extern char *execute_command;
extern char *ramdisk_execute_command;
extern bool initcall_debug;
extern struct list_head blacklisted_initcalls;

// The parse_args hooks of start-up (name, value or null, pass name, argument).
int do_early_param(char *param, char *val, const char *doing, void *arg);
int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);

__END_DECLS
