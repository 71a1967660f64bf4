// Boot and module parameters: the command-line splitter, the lookup of one
// word in a parameter table and the standard parameter types.
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/err.h>
#include <karvo/gfp.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/moduleparam.h>
#include <karvo/mutex.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// Whether the general allocator can be used yet (memory code).
extern "C" bool slab_is_available(void) __weak;

// The size of the buffer a parameter's get prints into.
#define PARAM_GET_SIZE 4096
// Longest string a charp parameter accepts.
#define CHARP_MAX 1024

// Guards every parameter of the kernel image; each module has its own.
static DEFINE_MUTEX(param_lock);

// Strings param_set_charp allocated, so that only those are ever freed.
struct kmalloced_param {
    // Links every string kmalloc_parameter handed out so maybe_kfree_parameter can recognise it.
    struct list_head list;
    // The string lives right after the list node in the same allocation, and callers only ever see
    // this address.
    char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);

static bool allocator_ready(void)
{
    // slab_is_available is weak, so its address is null when the memory code is not linked in and
    // this returns false.
    return slab_is_available && slab_is_available();
}

static void *kmalloc_parameter(unsigned int size)
{
    // One allocation holds the list node and size bytes of string.
    auto *p = static_cast<struct kmalloced_param *>(kmalloc(sizeof(struct kmalloced_param) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    spin_lock_guard g(&kmalloced_params_lock);
    list_add(&p->list, &kmalloced_params);
    return p->val;
}

// Does nothing for a string this code did not allocate (the command line).
static void maybe_kfree_parameter(void *param)
{
    struct kmalloced_param *p;
    spin_lock_guard g(&kmalloced_params_lock);
    // Matches by the val address and frees the whole node; the loop stops at the first match
    // because each address is listed once.
    list_for_each_entry(p, &kmalloced_params, list) {
        if (p->val == param) {
            list_del(&p->list);
            kfree(p);
            break;
        }
    }
}

static char dash2underscore(char c)
{
    return c == '-' ? '_' : c;
}

// Treats '-' and '_' as equal, so "foo-bar" matches "foo_bar"; the loop stops at the first
// mismatch.
bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

bool parameq(const char *a, const char *b)
{
    // Counting a's terminator keeps a prefix from matching: "foo" against "foobar" differs at
    // index 3, '\0' against 'b'.
    return parameqn(a, b, strlen(a) + 1);
}

// Until the mutex code is linked in, the only setters are the boot-time
// passes, which run on one CPU before any other thread exists.
void kernel_param_lock(struct module *mod) __no_thread_safety_analysis
{
    // The module argument is not used: every parameter is guarded by param_lock.
    if (mutex_lock)
        mutex_lock(&param_lock);
}

void kernel_param_unlock(struct module *mod) __no_thread_safety_analysis
{
    if (mutex_unlock)
        mutex_unlock(&param_lock);
}

bool param_check_unsafe(const struct kernel_param *kp)
{
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    // Always returns true; unsafe parameters are only warned about and taint the kernel.
    return true;
}

static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
                     unsigned num_params, s16 min_level, s16 max_level, void *arg,
                     int (*handle_unknown)(char *param, char *val, const char *doing, void *arg))
{
    // The first table entry whose name matches is the one used.
    for (unsigned i = 0; i < num_params; i++) {
        if (!parameq(param, params[i].name))
            continue;
        // An entry outside the level range is skipped silently with 0 rather than reported as
        // unknown.
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        // A bare word reaches the setter with a null value only for types flagged NOARG, such as
        // bool.
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        kernel_param_lock(params[i].mod);
        int err = param_check_unsafe(&params[i]) ? params[i].ops->set(val, &params[i]) : -EPERM;
        kernel_param_unlock(params[i].mod);
        return err;
    }
    if (handle_unknown)
        return handle_unknown(param, val, doing, arg);
    return -ENOENT;
}

// Cuts the next word off `args`: NUL-terminates it in place and splits it at
// its first '=' (not its first character) into name and value, dropping the
// double quotes that let a value hold blanks.  Returns the start of the word
// after it.
static char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        // Example: for foo="a b" equals is 3, so param becomes "foo" and val starts at the opening
        // quote; the next lines skip it and clear the closing one, leaving a b.
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (i > 0 && args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    // For a wholly quoted word such as "x=1" the opening quote was skipped above and the closing
    // one is cleared here.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next;
    // The word is terminated in place; at the end of the string next stays on its terminator so
    // the caller's loop ends.
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}

// Returns null when every word succeeded, the text after "--" when that word is reached cleanly,
// and otherwise an ERR_PTR of the last failure; parsing goes on after an error.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg,
                 int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
    char *err = nullptr;

    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        // A bare "--" ends parsing; an earlier failure still wins over the remaining text.
        if (!val && strcmp(param, "--") == 0)
            return err ? err : args;

        // Flags a setter that enabled interrupts when the caller had them off.
        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        // Each failure overwrites the previous one, so the last failing word's code is returned.
        err = (char *)ERR_PTR(ret);
    }
    return err;
}

// ---- integer types ----------------------------------------------------------

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                       \
    int param_set_##name(const char *val, const struct kernel_param *kp)       \
    {                                                                          \
        return strtolfn(val, 0, (type *)kp->arg);                              \
    }                                                                          \
    int param_get_##name(char *buffer, const struct kernel_param *kp)          \
    {                                                                          \
        return scnprintf(buffer, PARAM_GET_SIZE, format, *((type *)kp->arg));  \
    }                                                                          \
    const struct kernel_param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr}

// Each line defines set, get and an ops table with no flags and no free; base 0 lets the kstrto
// functions read prefixes such as 0x, and a value that does not parse or fit is refused by them.
STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);

// ---- strings ------------------------------------------------------------------

int param_set_charp(const char *val, const struct kernel_param *kp)
{
    // A string of exactly 1024 characters is accepted; 1025 is refused with -ENOSPC.
    if (strlen(val) > CHARP_MAX) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    // Only a string this code allocated is freed; a pointer into the command line is left alone.
    maybe_kfree_parameter(*(char **)kp->arg);

    // Before the allocator exists the value stays in the command line, which
    // is kept for the life of the system.
    if (allocator_ready()) {
        char *copy = static_cast<char *>(kmalloc_parameter((unsigned)strlen(val) + 1));
        if (!copy)
            return -ENOMEM;
        strcpy(copy, val);
        *(const char **)kp->arg = copy;
    } else {
        *(const char **)kp->arg = val;
    }
    return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
    // The parameter holds a pointer to the string, so the string itself is printed, not the
    // pointer.
    return scnprintf(buffer, PARAM_GET_SIZE, "%s", *((char **)kp->arg));
}

void param_free_charp(void *arg)
{
    // arg is the address of the char pointer, as destroy_params passes it.
    maybe_kfree_parameter(*((char **)arg));
}

const struct kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
    const struct kparam_string *kps = kp->str;
    // maxlen counts the terminator: with maxlen 8 at most seven characters fit.
    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
    const struct kparam_string *kps = kp->str;
    // strlcpy copies at most maxlen - 1 characters and terminates the copy.
    return (int)strlcpy(buffer, kps->string, kps->maxlen);
}

const struct kernel_param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

// ---- booleans -----------------------------------------------------------------

int param_set_bool(const char *val, const struct kernel_param *kp)
{
    // No value means "set it".
    if (!val)
        val = "1";
    return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
    // Booleans read back as Y or N whatever spelling set them.
    return scnprintf(buffer, PARAM_GET_SIZE, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

// The NOARG flag lets a bare name such as "quiet" reach the setter with a null value.
const struct kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool,
                                                param_get_bool, nullptr};

// Once on, stays on: turning it off is refused.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
    bool *target = (bool *)kp->arg;
    bool orig = *target, value = false;
    // The copy points at a local bool, so the text is parsed without touching the target.
    struct kernel_param dummy = {kp->name, kp->mod, kp->ops, kp->perm, kp->level, kp->flags, {&value}};

    int err = param_set_bool(val, &dummy);
    if (err)
        return err;
    // Example: target true and "0" gives -EROFS; target false and "0" returns 0 and writes
    // nothing; "1" writes true.
    if (!value && orig)
        return -EROFS;
    if (value)
        err = param_set_bool(val, kp);
    return err;
}

const struct kernel_param_ops param_ops_bool_enable_only = {
    KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only, param_get_bool, nullptr};

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
    bool boolval = false;
    struct kernel_param dummy = {kp->name, kp->mod, kp->ops, kp->perm, kp->level, kp->flags, {&boolval}};
    int ret = param_set_bool(val, &dummy);
    // The target is written only when parsing succeeded, so a bad value leaves it as it was.
    if (ret == 0)
        *(bool *)kp->arg = !boolval;
    return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, PARAM_GET_SIZE, "%c", (*(bool *)kp->arg) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

// A boolean kept in an int.
int param_set_bint(const char *val, const struct kernel_param *kp)
{
    bool v = false;
    struct kernel_param boolkp = {kp->name, kp->mod, kp->ops, kp->perm, kp->level, kp->flags, {&v}};
    int ret = param_set_bool(val, &boolkp);
    // Parsed as a bool, then stored as 0 or 1 in the int.
    if (ret == 0)
        *(int *)kp->arg = v;
    return ret;
}

// Reading uses the int getter, so the file shows 0 or 1.
const struct kernel_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint,
                                                param_get_int, nullptr};

// ---- arrays -------------------------------------------------------------------

// Sets the elements of a comma-separated list, each through the element
// type on a copy of the parameter that points at the element.
static int param_array(struct module *mod, const char *name, const char *val, unsigned int max, void *elem, int elemsize,
                       int (*set)(const char *, const struct kernel_param *), s16 level,
                       unsigned int *num)
{
    *num = 0;
    // The element is cut out of the value by a terminator written into it
    // and put back afterwards, so the caller's text survives the call.
    char *p = const_cast<char *>(val);
    int ret;
    for (;;) {
        // Checked before each element, so a longer list fails after max elements were already set:
        // with max 2, "1,2,3" sets two, leaves *num at 2 and returns -EINVAL.
        if (*num == max) {
            pr_err("%s: can only take %i arguments\n", name, max);
            return -EINVAL;
        }
        // Example: "1,2" first cuts "1" with save ',' and then "2" with save '\0', which ends the
        // loop with *num 2.
        size_t len = strcspn(p, ",");
        char save = p[len];
        p[len] = '\0';
        struct kernel_param kp = {name, mod, nullptr, 0, (s8)level, 0, {elem}};
        ret = set(p, &kp);
        // The saved character is put back before the result is checked, so the text is restored on
        // failure too.
        p[len] = save;
        if (ret != 0)
            return ret;
        elem = (char *)elem + elemsize;
        (*num)++;
        if (save != ',')
            break;
        p += len + 1;
    }
    return 0;
}

static int param_array_set(const char *val, const struct kernel_param *kp)
{
    const struct kparam_array *arr = kp->arr;
    unsigned int temp_num;
    // A throwaway count is used when the array keeps no count of its own.
    return param_array(kp->mod, kp->name, val, arr->max, arr->elem, (int)arr->elemsize,
                       arr->ops->set, kp->level, arr->num ? arr->num : &temp_num);
}

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
    const struct kparam_array *arr = kp->arr;
    // Without a count the whole array of max elements is printed.
    unsigned int count = arr->num ? *arr->num : arr->max;
    int off = 0;
    for (unsigned int i = 0; i < count; i++) {
        if (i)
            buffer[off++] = ',';
        struct kernel_param p = *kp;
        p.arg = (char *)arr->elem + arr->elemsize * i;
        // Each element prints at the current end of the buffer and returns its length, which moves
        // the offset on.
        int ret = arr->ops->get(buffer + off, &p);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}

static void param_array_free(void *arg)
{
    // For an array the free callback is handed the kparam_array, not one element.
    const struct kparam_array *arr = static_cast<const struct kparam_array *>(arg);
    if (arr->ops->free)
        for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
            arr->ops->free((char *)arr->elem + arr->elemsize * i);
}

const struct kernel_param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

void destroy_params(const struct kernel_param *params, unsigned num)
{
    // Frees each parameter's value through its type's free callback, passing its arg pointer.
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}
