// Kobject events: the KEY=value environment, the sequence number, the
// netlink broadcast and the optional helper program.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kobject.h>
#include <karvo/missing.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>


extern "C" {
// Incremented only while uevent_sock_mutex is held, so each event that reaches the SEQNUM step
// gets a distinct, strictly increasing number, starting from 1.
u64 uevent_seqnum;
// When the first byte is zero, kobject_uevent_env skips the helper branch entirely; otherwise the
// string becomes argv[0] of the helper request.
char uevent_helper[UEVENT_HELPER_PATH_LEN];
}

namespace {

// Serializes the sequence-number increment together with adding the SEQNUM variable that carries
// it.
DEFINE_MUTEX(uevent_sock_mutex);

// In action-code order.
const char *const kobject_actions[KOBJ_MAX] = { "add", "remove", "change", "move", "online", "offline" };

// Copies the subsystem name into env->buf after the environment strings and builds a three-entry
// argv: helper path, subsystem, null terminator.
int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
    int len = (int)strlcpy(&env->buf[env->buflen], subsystem, (size_t)(UEVENT_BUFFER_SIZE - env->buflen));
    // strlcpy returns the full source length even when it truncates, so a result equal to or
    // beyond the remaining space means the name plus its NUL did not fit; buflen and argv are then
    // left unchanged.
    if (len >= UEVENT_BUFFER_SIZE - env->buflen) {
        pr_err("init_uevent_argv: buffer size too small\n");
        return -ENOMEM;
    }
    env->argv[0] = uevent_helper;
    env->argv[1] = &env->buf[env->buflen];
    env->argv[2] = nullptr;
    // The +1 keeps the name's NUL inside the used part of the buffer.
    env->buflen += len + 1;
    return 0;
}

} // namespace

extern "C" {

// Builds the datagram as the header "action@devpath" with its NUL, followed by the environment
// strings. Returns the total length, or 0 if it would not fit in size bytes. Example: action "add"
// and devpath "/a" give a 7-byte header, so with a 20-byte environment the result is 27.
size_t uevent_msg_fill(char *buf, size_t size, const char *action, const char *devpath,
                       const struct kobj_uevent_env *env)
{
    size_t len = (size_t)snprintf(buf, size, "%s@%s", action, devpath) + 1;
    // A truncated snprintf still returns the full header length, so a header that did not fit also
    // makes this sum exceed size.
    if (len + (size_t)env->buflen > size)
        return 0;
    // The strings lie back to back in the buffer in the order they were added.
    memcpy(buf + len, env->buf, (size_t)env->buflen);
    return len + (size_t)env->buflen;
}

// Maps text, such as a sysfs write, to an action code. One trailing newline or NUL is dropped, and
// the rest must equal a whole action name, so "add\n" gives KOBJ_ADD. Empty input, or input that
// is only the terminator, gives -EINVAL. *type is written only on success.
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
    if (!count)
        return -EINVAL;
    size_t count_first = count;
    if (buf[count - 1] == '\n' || buf[count - 1] == '\0')
        count_first--;
    if (!count_first)
        return -EINVAL;
    for (int action = KOBJ_ADD; action < KOBJ_MAX; action++) {
        if (strncmp(kobject_actions[action], buf, count_first) != 0)
            continue;
        // strncmp over count_first bytes also matches a prefix of a longer name; this check
        // rejects, for example, "on" against "online".
        if (kobject_actions[action][count_first] != '\0')
            continue;
        *type = (enum kobject_action)action;
        return 0;
    }
    return -EINVAL;
}

// Formats one KEY=value string at the end of env->buf and records a pointer to it in the next envp
// slot. When every slot is used, or the text plus its NUL does not fit, it warns and returns
// -ENOMEM with buflen and envp_idx unchanged.
int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], (size_t)(sizeof(env->buf) - (size_t)env->buflen), format, args);
    va_end(args);
    if (len >= (int)sizeof(env->buf) - env->buflen) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    // Each string is followed by its NUL, which is the back-to-back layout uevent_msg_fill copies
    // out.
    env->buflen += len + 1;
    return 0;
}

// Builds the event for kobj in a fixed order. It finds the kset, honours suppression and the kset
// filter, and picks the subsystem name. It then adds ACTION, DEVPATH, SUBSYSTEM, the caller's
// strings and the kset's own variables, and finally SEQNUM. Suppressed, filtered or nameless
// events return 0 before anything is allocated. A non-null envp_ext must end with a null entry.
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
    struct kobj_uevent_env *env;
    // action indexes kobject_actions directly, so callers must pass a value below KOBJ_MAX.
    const char *action_string = kobject_actions[action];
    const char *devpath = nullptr;
    const char *subsystem;
    struct kobject *top_kobj;
    struct kset *kset;
    const struct kset_uevent_ops *uevent_ops;
    int retval = 0;

    // Walks up through the parents to the nearest object that has a kset; that kset supplies the
    // uevent ops and the default subsystem name. If no object on the way up has a kset, the result
    // is -EINVAL.
    top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;

    kset = top_kobj->kset;
    uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
        return 0;

    if (uevent_ops && uevent_ops->name)
        subsystem = uevent_ops->name(kset, kobj);
    else
        subsystem = kobject_name(&kset->kobj);
    if (!subsystem)
        return 0;

    // Zeroing sets buflen and envp_idx to 0, so the first variable starts at the beginning of the
    // buffer.
    env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;
    if (envp_ext) {
        for (int i = 0; envp_ext[i]; i++) {
            retval = add_uevent_var(env, "%s", envp_ext[i]);
            if (retval)
                goto exit;
        }
    }
    // The kset callback runs after the standard variables and may add its own with add_uevent_var;
    // a nonzero return aborts the event with that code.
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kset, kobj, env);
        if (retval)
            goto exit;
    }

    // The automatic "remove" at the last reference looks at these.
    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    mutex_lock(&uevent_sock_mutex);
    // Because of the pre-increment, the counter has already advanced even when this variable fails
    // to fit.
    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
    if (retval) {
        mutex_unlock(&uevent_sock_mutex);
        goto exit;
    }
    // Each namespace's socket gets the datagram; the sockets come with the
    // netlink family, and until then the list is empty.
    mutex_unlock(&uevent_sock_mutex);

    if (uevent_helper[0]) {
        const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
        // For namespaced objects the helper runs only for objects in the initial namespace; any
        // other object jumps to exit with retval still 0.
        if (ops && ops->type != KOBJ_NS_TYPE_NONE) {
            const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
            if (kobject_namespace(kobj) != init_ns)
                goto exit;
        }
        retval = add_uevent_var(env, "HOME=/");
        if (retval)
            goto exit;
        retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (retval)
            goto exit;
        retval = init_uevent_argv(env, subsystem);
        if (retval)
            goto exit;
        // Starting the program needs the user-mode helpers of the file-I/O
        // code; the request takes over the environment once they exist.
        call_missing("call_usermodehelper: the uevent helper");
    }

// Every path after the allocation ends here and frees both buffers.
exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

// Same as kobject_uevent_env with no extra environment strings.
int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
    return kobject_uevent_env(kobj, action, nullptr);
}

} // extern "C"

