// The system's names and figures: the three uname formats, setting the host
// and domain names, and sysinfo.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/ktime.h>
#include <karvo/mm.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysinfo.h>
#include <karvo/uaccess.h>
#include <karvo/utsname.h>
#include <asm/uaccess.h>

// UNAME26 is the personality bit override_release tests; the two UTS_PROC values tell
// uts_proc_notify which name changed.
#define UNAME26 0x0020000
#define UTS_PROC_HOSTNAME 3
#define UTS_PROC_DOMAINNAME 4

struct old_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};
static_assert(sizeof(struct old_utsname) == 325, "the old name record");

// sys_olduname copies at most eight characters into each field and puts a terminator in the ninth
// byte.
struct oldold_utsname {
    char sysname[9];
    char nodename[9];
    char release[9];
    char version[9];
    char machine[9];
};
static_assert(sizeof(struct oldold_utsname) == 45, "the oldest name record");
static_assert(sizeof(struct new_utsname) == 390, "the new name record");

extern "C" {

// Not every subsystem these calls read from is in every image.
ktime_t ktime_get_boottime(void) __weak;
void si_swapinfo(struct sysinfo *val) __weak;
void uts_proc_notify(int proc) __weak;

// uname readers take it shared and set_name takes it exclusive, so no reader sees a half-written
// name.
DECLARE_RWSEM(uts_sem);

// The scan stops at the first non-digit, non-dot character or the third dot. Example: "4.10.6-rc1"
// gives rest "-rc1", minor 10 and "2.6.70-rc1"; with no dot minor stays 0. The output is cut to
// len.
int uname_release_override(char *buf, unsigned long len, const char *release)
{
    // Keep what follows the first three numeric components: "4.10.6-rc1"
    // keeps "-rc1", "4.10.6" keeps nothing.
    unsigned minor = 0;
    const char *rest = release;
    int dots = 0;
    for (; *rest; rest++) {
        if (*rest == '.') {
            if (++dots == 3)
                break;
        } else if (*rest < '0' || *rest > '9') {
            break;
        }
    }
    // The middle number of the real release.
    const char *p = release;
    while (*p && *p != '.')
        p++;
    if (*p == '.')
        for (p++; *p >= '0' && *p <= '9'; p++)
            minor = minor * 10 + (unsigned)(*p - '0');
    return snprintf(buf, len, "2.6.%u%s", 60 + minor, rest);
}

// Units halve while the figures double, as long as nothing overflows 32
// bits: then every figure is in bytes; otherwise they stay as they were.
void sysinfo_normalise(struct sysinfo *info)
{
    // Example: totalram 1000, totalswap 0, mem_unit 4096 halves twelve times; 1000 doubled twelve
    // times is 4096000 with no wrap, so totalram becomes 4096000 and mem_unit 1.
    u32 mem_total = (u32)info->totalram + (u32)info->totalswap;
    if (mem_total < info->totalram || mem_total < info->totalswap)
        return;
    u32 bitcount = 0;
    u32 mem_unit = info->mem_unit;
    while (mem_unit > 1) {
        bitcount++;
        mem_unit >>= 1;
        u32 sav_total = mem_total;
        mem_total <<= 1;
        if (mem_total < sav_total)
            return;
    }
    info->mem_unit = 1;
    info->totalram <<= bitcount;
    info->freeram <<= bitcount;
    info->sharedram <<= bitcount;
    info->bufferram <<= bitcount;
    info->totalswap <<= bitcount;
    info->freeswap <<= bitcount;
    info->totalhigh <<= bitcount;
    info->freehigh <<= bitcount;
}

} // extern "C"

namespace {

// The release field rewritten for a task that asks for the old numbering.
int override_release(char __user *release, size_t len)
{
    // Runs after the caller filled the field; at most min(len, 65) bytes, terminator included,
    // overwrite the user's release.
    if (!(current->personality & UNAME26))
        return 0;
    char buf[65];
    uname_release_override(buf, len < sizeof(buf) ? len : sizeof(buf), init_utsname()->release);
    size_t n = strlen(buf) + 1;
    return copy_to_user(release, buf, n) ? -EFAULT : 0;
}

long set_name(char *field, const char __user *name, int len, int which)
{
    // Needs CAP_SYS_ADMIN in the caller's user namespace; a negative len becomes huge when cast
    // and is rejected.
    if (!ns_capable(current_cred()->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned)len > __NEW_UTS_LEN)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN];
    long ret = 0;
    down_write(&uts_sem);
    // Copying into tmp first leaves the old name intact if the user copy faults; the rest of the
    // field is zeroed through byte __NEW_UTS_LEN, so the name is always terminated.
    if (copy_from_user(tmp, name, (unsigned)len)) {
        ret = -EFAULT;
    } else {
        memcpy(field, tmp, (unsigned)len);
        memset(field + len, 0, __NEW_UTS_LEN + 1 - (unsigned)len);
    }
    up_write(&uts_sem);
    // Listeners are told only on success, after the lock is released.
    if (!ret && uts_proc_notify)
        uts_proc_notify(which);
    return ret;
}

} // namespace

extern "C" {

long SyS_newuname(struct new_utsname __user *name)
{
    long err = 0;
    down_read(&uts_sem);
    if (copy_to_user(name, init_utsname(), sizeof(*name)))
        err = -EFAULT;
    up_read(&uts_sem);
    if (!err)
        err = override_release(name->release, sizeof(name->release));
    return err;
}

// Copies the first 325 bytes of the 390-byte new record, which are its first five 65-byte fields.
long sys_uname(struct old_utsname __user *name)
{
    if (!name)
        return -EFAULT;
    long err = 0;
    down_read(&uts_sem);
    if (copy_to_user(name, init_utsname(), sizeof(*name)))
        err = -EFAULT;
    up_read(&uts_sem);
    if (!err)
        err = override_release(name->release, sizeof(name->release));
    return err;
}

long sys_olduname(struct oldold_utsname __user *name)
{
    if (!name || !access_ok(name, sizeof(*name)))
        return -EFAULT;
    const struct new_utsname *u = init_utsname();
    const char *src[5] = {u->sysname, u->nodename, u->release, u->version, u->machine};
    char *dst[5] = {name->sysname, name->nodename, name->release, name->version, name->machine};
    unsigned long fault = 0;
    down_read(&uts_sem);
    // Each name is cut to eight characters and terminated at byte 8; any fault from either write
    // fails the call.
    for (int i = 0; i < 5; i++) {
        fault |= copy_to_user(dst[i], src[i], 8);
        fault |= (unsigned long)put_user((char)0, dst[i] + 8);
    }
    up_read(&uts_sem);
    if (fault)
        return -EFAULT;
    if (override_release(name->release, sizeof(name->release)))
        return -EFAULT;
    return 0;
}

long sys_sethostname(const char __user *name, int len)
{
    return set_name(init_utsname()->nodename, name, len, UTS_PROC_HOSTNAME);
}

long SyS_setdomainname(const char __user *name, int len)
{
    return set_name(init_utsname()->domainname, name, len, UTS_PROC_DOMAINNAME);
}

long SyS_sysinfo(struct sysinfo __user *info)
{
    struct sysinfo val;
    memset(&val, 0, sizeof(val));
    // Uptime is rounded up to whole seconds: 1.2 s of boot time reports 2. Absent weak hooks leave
    // their fields zero.
    if (ktime_get_boottime) {
        s64 ns = ktime_get_boottime();
        s64 secs = ns / 1000000000;
        val.uptime = (long)(secs + (ns % 1000000000 ? 1 : 0));
    }
    if (get_avenrun)
        get_avenrun(val.loads, 0, 16 - 11);
    // The thread count is truncated to 16 bits.
    val.procs = (unsigned short)nr_threads;
    si_meminfo(&val);
    if (si_swapinfo)
        si_swapinfo(&val);
    sysinfo_normalise(&val);
    if (copy_to_user(info, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}

} // extern "C"

extern "C" {

// Where the caller runs at this moment; there is one memory node.
long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *unused)
{
    int err = 0;
    // The CPU may be stale by the time the caller reads it; the node is always 0, and a fault on
    // either pointer gives -EFAULT.
    int cpu = raw_smp_processor_id();
    if (cpup)
        err |= put_user((unsigned)cpu, cpup);
    if (nodep)
        err |= put_user(0u, nodep);
    return err ? -EFAULT : 0;
}

} // extern "C"
