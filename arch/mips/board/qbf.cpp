// The boot firmware's call interface: each wrapper builds a call block on its
// own stack, calls the firmware and decodes the block the firmware wrote back.
#include <asm/mipsregs.h>
#include <asm/qbf.h>
#include <karvo/bug.h>
#include <karvo/init.h>
#include <karvo/printk.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>

namespace {

// The firmware entry gets the stored handle and the call block's address; its return value is
// ignored by every wrapper, which reads the status from the block instead.
typedef long (*qbf_dispatch_fn)(long handle, long iocb);

// Null until qbf_init: every wrapper then returns without a call.
qbf_dispatch_fn qbf_dispfunc;
// Passed to each firmware call, truncated to its low 32 bits.
u64 qbf_kept_handle;

// The firmware reads a 32-bit pointer or length as a 64-bit word whose high
// half is the sign extension of the low: kernel addresses get all ones.
u64 qbf_ptr(const void *p)
{
    // Example: 0x80001000 becomes 0xffffffff80001000, while 0x00001000 stays 0x1000.
    return (u64)(s64)(s32)(uintptr_t)p;
}

u64 qbf_len(long n)
{
    return (u64)(s64)n;
}

void qbf_prepare(struct qbf_iocb *b, u64 command, u64 handle, u64 flags, u64 param_size)
{
    // Zeroing first leaves every field a wrapper does not set at 0, status included.
    memset(b, 0, sizeof(*b));
    b->command = command;
    b->handle = handle;
    b->flags = flags;
    b->param_size = param_size;
}

// Fills the buffer parameters the device commands share.
void qbf_buffer(struct qbf_iocb *b, s64 offset, const void *buf, long length)
{
    // The offset goes unchanged; the address and length are sign-extended as the firmware expects.
    b->plist.buffer.offset = (u64)offset;
    b->plist.buffer.address = qbf_ptr(buf);
    b->plist.buffer.length = qbf_len(length);
}

} // namespace

extern "C" {

int qbf_init(u64 handle, u64 entry)
{
    qbf_kept_handle = handle;
    // Only the low 32 bits of the entry are kept. This must run before any other wrapper.
    qbf_dispfunc = (qbf_dispatch_fn)(uintptr_t)(u32)entry;
    return 0;
}

int qbf_iocb_dispatch(struct qbf_iocb *iocb)
{
    // Without an entry the block keeps qbf_prepare's zeros, so callers that read b.status see 0.
    if (!qbf_dispfunc)
        return -1;
    return (int)qbf_dispfunc((long)(u32)qbf_kept_handle, (long)(uintptr_t)iocb);
}

int qbf_getfwinfo(struct qbf_fwinfo *info)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_FW_GETINFO, 0, 0, sizeof(b.plist.fwinfo));
    qbf_iocb_dispatch(&b);
    // On a negative status info is left untouched; otherwise each 64-bit field is copied as a
    // signed value.
    if (b.status < 0)
        return (int)b.status;
    info->fwi_version = (s64)b.plist.fwinfo.version;
    info->fwi_totalmem = (s64)b.plist.fwinfo.total_memory;
    info->fwi_flags = (s64)b.plist.fwinfo.fw_flags;
    info->fwi_boardid = (s64)b.plist.fwinfo.board_id;
    info->fwi_bootarea_va = (s64)b.plist.fwinfo.boot_area_virtual;
    info->fwi_bootarea_pa = (s64)b.plist.fwinfo.boot_area_physical;
    info->fwi_bootarea_size = (s64)b.plist.fwinfo.boot_area_size;
    return 0;
}

int qbf_exit(int warm, int status)
{
    struct qbf_iocb b;
    // A nonzero warm sets the warm-start flag; the exit status is sign-extended, so -1 reaches the
    // firmware as all ones.
    qbf_prepare(&b, QBF_CMD_FW_RESTART, 0, warm ? QBF_FLG_WARMSTART : 0, sizeof(b.plist.exitstat));
    b.plist.exitstat.status = (u64)(s64)status;
    qbf_iocb_dispatch(&b);
    return (int)b.status;
}

// Action 1 starts the CPU at fn with the given sp, gp and a1, and action 0 stops it; the start
// address goes through qbf_ptr, the register values through qbf_len.
static int qbf_cpuctl(int cpu, int action, void (*fn)(void), long sp, long gp, long a1)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_FW_CPUCTL, 0, 0, sizeof(b.plist.cpuctl));
    b.plist.cpuctl.cpu = (u64)cpu;
    b.plist.cpuctl.cpu_action = (u64)action;
    b.plist.cpuctl.start_address = qbf_ptr((const void *)fn);
    b.plist.cpuctl.gp_value = qbf_len(gp);
    b.plist.cpuctl.sp_value = qbf_len(sp);
    b.plist.cpuctl.a1_value = qbf_len(a1);
    qbf_iocb_dispatch(&b);
    return (int)b.status;
}

int qbf_cpu_start(int cpu, void (*fn)(void), long sp, long gp, long a1)
{
    return qbf_cpuctl(cpu, 1, fn, sp, gp, a1);
}

int qbf_cpu_stop(int cpu)
{
    return qbf_cpuctl(cpu, 0, nullptr, 0, 0, 0);
}

s64 qbf_getticks(void)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_FW_GETTIME, 0, 0, sizeof(b.plist.time));
    qbf_iocb_dispatch(&b);
    // Returns the ticks field without looking at the status; with no firmware entry it is 0.
    return (s64)b.plist.time.ticks;
}

int qbf_enummem(int idx, int flags, u64 *start, u64 *length, u64 *type)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_FW_MEMENUM, 0, (u64)flags, sizeof(b.plist.meminfo));
    b.plist.meminfo.index = (u64)idx;
    qbf_iocb_dispatch(&b);
    // On failure start, length and type keep their old values.
    if (b.status < 0)
        return (int)b.status;
    *start = b.plist.meminfo.start;
    *length = b.plist.meminfo.length;
    *type = b.plist.meminfo.type;
    return 0;
}

int qbf_flushcache(int flags)
{
    struct qbf_iocb b;
    // No parameter list; only the flags go to the firmware.
    qbf_prepare(&b, QBF_CMD_FW_FLUSHCACHE, 0, (u64)flags, 0);
    qbf_iocb_dispatch(&b);
    return (int)b.status;
}

int qbf_getstdhandle(int which)
{
    struct qbf_iocb b;
    // The handle kind travels in the flags, and the firmware returns the handle in the block's
    // header, not in the parameter list.
    qbf_prepare(&b, QBF_CMD_DEV_GETHANDLE, 0, (u64)which, 0);
    qbf_iocb_dispatch(&b);
    if (b.status < 0)
        return (int)b.status;
    return (int)b.handle;
}

int qbf_open(const char *name)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_DEV_OPEN, 0, 0, sizeof(b.plist.buffer));
    // The name goes by address and strlen length, so the firmware is not given the terminating
    // NUL.
    qbf_buffer(&b, 0, name, (long)strlen(name));
    qbf_iocb_dispatch(&b);
    if (b.status < 0)
        return (int)b.status;
    return (int)b.handle;
}

int qbf_inpstat(int handle)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_DEV_INPSTAT, (u64)handle, 0, sizeof(b.plist.inpstat));
    qbf_iocb_dispatch(&b);
    if (b.status < 0)
        return (int)b.status;
    return (int)b.plist.inpstat.status;
}

// Shared by the read and write wrappers: a negative status is returned as is, otherwise the byte
// count the firmware reports.
static int qbf_transfer(u64 command, int handle, s64 offset, const void *buffer, int length)
{
    struct qbf_iocb b;
    qbf_prepare(&b, command, (u64)handle, 0, sizeof(b.plist.buffer));
    qbf_buffer(&b, offset, buffer, length);
    qbf_iocb_dispatch(&b);
    if (b.status < 0)
        return (int)b.status;
    return (int)b.plist.buffer.returned_length;
}

int qbf_readblk(int handle, s64 offset, unsigned char *buffer, int length)
{
    return qbf_transfer(QBF_CMD_DEV_READ, handle, offset, buffer, length);
}

int qbf_writeblk(int handle, s64 offset, const unsigned char *buffer, int length)
{
    return qbf_transfer(QBF_CMD_DEV_WRITE, handle, offset, buffer, length);
}

int qbf_read(int handle, unsigned char *buffer, int length)
{
    // The stream forms are the block forms at offset 0.
    return qbf_readblk(handle, 0, buffer, length);
}

int qbf_write(int handle, const unsigned char *buffer, int length)
{
    return qbf_writeblk(handle, 0, buffer, length);
}

int qbf_ioctl(int handle, unsigned int ioctlnum, unsigned char *buffer, int length, int *retlen,
              s64 offset)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_DEV_IOCTL, (u64)handle, 0, sizeof(b.plist.buffer));
    qbf_buffer(&b, offset, buffer, length);
    b.plist.buffer.ioctl_command = ioctlnum;
    qbf_iocb_dispatch(&b);
    // retlen may be null; when given, it is written whatever the status.
    if (retlen)
        *retlen = (int)b.plist.buffer.returned_length;
    return (int)b.status;
}

int qbf_close(int handle)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_DEV_CLOSE, (u64)handle, 0, 0);
    qbf_iocb_dispatch(&b);
    return (int)b.status;
}

int qbf_getdevinfo(const char *name)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_DEV_GETINFO, 0, 0, sizeof(b.plist.buffer));
    qbf_buffer(&b, 0, name, (long)strlen(name));
    qbf_iocb_dispatch(&b);
    if (b.status < 0)
        return (int)b.status;
    // The device information comes back in the ioctl_command field.
    return (int)b.plist.buffer.ioctl_command;
}

int qbf_getenv(const char *name, char *dest, int destlen)
{
    struct qbf_iocb b;
    // A variable the firmware does not fill reads as the empty string.
    *dest = 0;
    qbf_prepare(&b, QBF_CMD_ENV_GET, 0, 0, sizeof(b.plist.envbuf));
    b.plist.envbuf.index = 0;
    b.plist.envbuf.name_address = qbf_ptr(name);
    b.plist.envbuf.name_length = qbf_len((long)strlen(name));
    b.plist.envbuf.value_address = qbf_ptr(dest);
    b.plist.envbuf.value_length = qbf_len(destlen);
    qbf_iocb_dispatch(&b);
    return (int)b.status;
}

int qbf_setenv(const char *name, const char *val)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_ENV_SET, 0, 0, sizeof(b.plist.envbuf));
    b.plist.envbuf.name_address = qbf_ptr(name);
    b.plist.envbuf.name_length = qbf_len((long)strlen(name));
    b.plist.envbuf.value_address = qbf_ptr(val);
    // Both strings go by address and strlen length, without their terminators.
    b.plist.envbuf.value_length = qbf_len((long)strlen(val));
    qbf_iocb_dispatch(&b);
    return (int)b.status;
}

int qbf_enumenv(int idx, char *name, int namelen, char *val, int vallen)
{
    struct qbf_iocb b;
    qbf_prepare(&b, QBF_CMD_ENV_ENUM, 0, 0, sizeof(b.plist.envbuf));
    // The index chooses which variable is returned; namelen and vallen bound the two areas the
    // firmware fills.
    b.plist.envbuf.index = (u64)idx;
    b.plist.envbuf.name_address = qbf_ptr(name);
    b.plist.envbuf.name_length = qbf_len(namelen);
    b.plist.envbuf.value_address = qbf_ptr(val);
    b.plist.envbuf.value_length = qbf_len(vallen);
    qbf_iocb_dispatch(&b);
    return (int)b.status;
}

// The last word on a chip this kernel cannot run on: the firmware's console,
// if there is a firmware to show it, else the kernel's own log and the bug
// trap.
__noreturn void qbf_die(const char *fmt, ...)
{
    // Static, so the message is built outside the stack.
    static char msg[128];
    va_list ap;
    va_start(ap, fmt);
    // Two bytes stay free for the line end.
    vscnprintf(msg, sizeof(msg) - 2, fmt, ap);
    va_end(ap);
    // Example: a 200-character message is cut to 125 characters, and the line end makes 127 plus
    // the terminator, exactly filling msg.
    strlcat(msg, "\r\n", sizeof(msg));

    // The firmware is used only when its seal is present and it hands out a console handle;
    // otherwise the message goes to the kernel log.
    if (qbf_seal == QBF_SEAL) {
        // Back to the settings the firmware itself runs with.
        write_c0_qmips_config_1(read_c0_qmips_config_1() & ~(1u << 12));
        // ehb makes the configuration write take effect before the firmware is called.
        __asm__ __volatile__("ehb" ::: "memory");
        int handle = qbf_getstdhandle(QBF_STDHANDLE_CONSOLE);
        if (handle >= 0) {
            qbf_write(handle, (const unsigned char *)msg, (int)strlen(msg));
            // Let the firmware's console drain before it is left.
            for (u32 i = 0; i < 0x7fffffffu; i++)
                __asm__ __volatile__("sync" ::: "memory");
            // A cold exit with status 1; should the firmware return, the loop keeps the CPU here,
            // keeping the promise of __noreturn.
            qbf_exit(0, 1);
            for (;;)
                ;
        }
    }
    printk(KERN_ERR "%s", msg);
    BUG();
}

} // extern "C"
