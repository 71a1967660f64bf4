#pragma once
// Boot and module parameters: named, typed variables set from the command
// line (module.parameter=value for built-in modules, plain names for the
// kernel itself) and from a module's load arguments.
//
// A file that declares module parameters names its module first:
//   #define MODULE_PARAM_PREFIX "printk."
//   module_param_named(time, printk_time, bool, 0644);
// Parameters of the kernel itself use core_param() and have no prefix.
#include <karvo/compiler.h>
#include <karvo/init.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

struct module;
struct kernel_param;

// The parameter may be given without a value ("quiet", "printk.time").
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
// Setting it taints the kernel.
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)

struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *val, const struct kernel_param *kp);
    // Prints into a 4096-byte buffer; the length or an error.
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};

struct kparam_string {
    unsigned int maxlen; // buffer size, NUL included
    char *string;
};

struct kparam_array {
    unsigned int max;
    unsigned int elemsize;
    unsigned int *num;
    const struct kernel_param_ops *ops;
    void *elem;
};

struct kernel_param {
    const char *name;
    struct module *mod;
    const struct kernel_param_ops *ops;
    const u16 perm;
    s8 level;
    u8 flags;
    union {
        void *arg;
        const struct kparam_string *str;
        const struct kparam_array *arr;
    };
};
static_assert(sizeof(struct kernel_param) == 20, "the __param table holds 20-byte records");

#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                        \
    static const char __param_str_##name[] = prefix #name;                                    \
    static const struct kernel_param __param_##name __used __section("__param") __aligned(4) = \
        {__param_str_##name, nullptr, ops, (u16)(perm), level, flags, {(void *)(arg)}}

#define module_param_cb(name, ops, arg, perm) \
    __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
    __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, KERNEL_PARAM_FL_UNSAFE)
#define module_param_named(name, value, type, perm) \
    module_param_cb(name, &param_ops_##type, &value, perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_named_unsafe(name, value, type, perm) \
    module_param_cb_unsafe(name, &param_ops_##type, &value, perm)

#define module_param_string(name, string, len, perm)                                         \
    static const struct kparam_string __param_string_##name = {len, string};                 \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string, &__param_string_##name, \
                        perm, -1, 0)

#define module_param_array_named(name, array, type, nump, perm)                               \
    static const struct kparam_array __param_arr_##name = {                                   \
        ARRAY_SIZE(array), sizeof(array[0]), nump, &param_ops_##type, array};                 \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, &__param_arr_##name,     \
                        perm, -1, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)

#define core_param(name, var, type, perm) \
    __module_param_call("", name, &param_ops_##type, &var, perm, -1, 0)
#define core_param_unsafe(name, var, type, perm) \
    __module_param_call("", name, &param_ops_##type, &var, perm, -1, KERNEL_PARAM_FL_UNSAFE)

#define MODULE_PARM_DESC(var, desc)

// A built-in module's version, shown in /sys/module/NAME/version.
struct module_version_attribute {
    const char *module_name;
    const char *version;
};
#define MODULE_VERSION_NAMED(id, modname, ver)                                                     \
    static const struct module_version_attribute __modver_##id __used __section("__modver")       \
        __aligned(4) = {modname, ver}

__BEGIN_DECLS

extern const struct kernel_param __start___param[], __stop___param[];
extern const struct module_version_attribute __start___modver[] __weak, __stop___modver[] __weak;

// Splits `args` in place into words and sets each named parameter.  Words
// no parameter takes go to `unknown` (-ENOENT without it).  Returns NULL, the
// rest of the line after a "--" word, or an error pointer for the last
// parameter that failed.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg,
                 int (*unknown)(char *param, char *val, const char *doing, void *arg));

// Names are equal when they differ only in '-' against '_'.
bool parameq(const char *name1, const char *name2);
bool parameqn(const char *name1, const char *name2, size_t n);

void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);
void destroy_params(const struct kernel_param *params, unsigned num);

extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_ullong;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_bool_enable_only;
extern const struct kernel_param_ops param_ops_invbool;
extern const struct kernel_param_ops param_ops_bint;
extern const struct kernel_param_ops param_ops_string;
extern const struct kernel_param_ops param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);

__END_DECLS

