#pragma once
// Capabilities: the set arithmetic, the capability test every privileged
// operation calls, and the small rules other subsystems ask directly.
#include <karvo/compiler.h>
#include <karvo/cred.h>
#include <karvo/types.h>

struct mm_struct;
struct task_struct;
struct user_namespace;

#define CAP_CHOWN 0
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SETFCAP 31
#define CAP_SYSLOG 34

#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)
// Word 1 holds capabilities 32 to 37; the rest of it is always zero.
#define CAP_WORD1_MASK 0x3fu

// The user format of capget and capset.
#define _KARVO_CAPABILITY_VERSION_1 0x19980330u
#define _KARVO_CAPABILITY_U32S_1 1
#define _KARVO_CAPABILITY_VERSION_2 0x20071026u
#define _KARVO_CAPABILITY_U32S_2 2
#define _KARVO_CAPABILITY_VERSION_3 0x20080522u
#define _KARVO_CAPABILITY_U32S_3 2

typedef struct __user_cap_header_struct {
    u32 version;
    int pid;
} *cap_user_header_t;

typedef struct __user_cap_data_struct {
    u32 effective;
    u32 permitted;
    u32 inheritable;
} *cap_user_data_t;

// Secure bits: the even bits are settable, each odd bit locks the one below.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECBIT_NOROOT (1u << SECURE_NOROOT)
#define SECBIT_NO_SETUID_FIXUP (1u << SECURE_NO_SETUID_FIXUP)
#define SECBIT_KEEP_CAPS (1u << SECURE_KEEP_CAPS)
#define SECBIT_NO_CAP_AMBIENT_RAISE (1u << SECURE_NO_CAP_AMBIENT_RAISE)
#define SECURE_ALL_BITS 0x55u
#define SECURE_ALL_LOCKS 0xaau

static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
    return (kernel_cap_t){{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}

static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
    return (kernel_cap_t){{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}

static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop)
{
    return (kernel_cap_t){{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}

static inline kernel_cap_t cap_invert(kernel_cap_t c)
{
    return (kernel_cap_t){{~c.cap[0], ~c.cap[1] & CAP_WORD1_MASK}};
}

static inline bool cap_isclear(kernel_cap_t c)
{
    return !(c.cap[0] | c.cap[1]);
}

// Whether no capability of a is missing from set.
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
    return !((a.cap[0] & ~set.cap[0]) | (a.cap[1] & ~set.cap[1]));
}

static inline bool cap_raised(kernel_cap_t c, int flag)
{
    return c.cap[flag >> 5] & (1u << (flag & 31));
}

static inline void cap_raise(kernel_cap_t *c, int flag)
{
    c->cap[flag >> 5] |= 1u << (flag & 31);
}

static inline void cap_lower(kernel_cap_t *c, int flag)
{
    c->cap[flag >> 5] &= ~(1u << (flag & 31));
}

// A set built from outside data: bits 38 to 63 cleared.
static inline kernel_cap_t cap_from_words(u32 lo, u32 hi)
{
    return (kernel_cap_t){{lo, hi & CAP_WORD1_MASK}};
}

static inline void cap_clear_set(kernel_cap_t *c)
{
    c->cap[0] = c->cap[1] = 0;
}
#define cap_clear(c) cap_clear_set(&(c))

// The capabilities that follow the filesystem uid: 0-4, 9, 27 and 32.
#define CAP_FS_MASK_W0 0x0800021Fu
#define CAP_FS_MASK_W1 0x00000001u

static inline kernel_cap_t cap_drop_fs_set(kernel_cap_t a)
{
    return (kernel_cap_t){{a.cap[0] & ~CAP_FS_MASK_W0, a.cap[1] & ~CAP_FS_MASK_W1}};
}

static inline kernel_cap_t cap_raise_fs_set(kernel_cap_t a, kernel_cap_t permitted)
{
    return (kernel_cap_t){{a.cap[0] | (permitted.cap[0] & CAP_FS_MASK_W0),
                           a.cap[1] | (permitted.cap[1] & CAP_FS_MASK_W1)}};
}

// The decoded "security.capability" attribute.
struct cpu_vfs_cap_data {
    u32 magic_etc;  // revision in bits 24-31, bit 0 effective
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
};

// The capability options of prctl.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

struct dentry;
struct binprm;
struct ctl_table;

__BEGIN_DECLS
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;

bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
// Whether t holds cap in the initial user namespace, without an audit record.
bool has_capability_noaudit(struct task_struct *t, int cap) __weak;
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns);

// Records the user format carries for a header version; 0 for an unknown one.
int cap_version_records(u32 version);

// The rules are the security library's; an image without it holds none.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit) __weak;
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
int cap_capset(struct cred *nw, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_safe_nice(struct task_struct *p);
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_settime(const void *ts, const void *tz);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(void *file, unsigned long reqprot, unsigned long prot, unsigned long flags);

// The transitions at exec and on id changes, and the file-capability rules.
extern int file_caps_enabled;
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
int cap_bprm_set_creds(struct binprm *bprm);
int cap_bprm_secureexec(struct binprm *bprm);
int cap_task_fix_setuid(struct cred *nw, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
__END_DECLS
