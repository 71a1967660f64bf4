#pragma once
// The boot firmware's call interface.  The firmware stays resident after it
// has started the kernel; a call fills a block in the caller's memory and
// jumps to the firmware's entry with the firmware handle and the block.
#include <karvo/compiler.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

// The seal of the entry words: "QBF1", most significant byte first.
#define QBF_SEAL 0x51424631u

// Every field is a 64-bit little-endian word; pointers and lengths go in
// sign-extended, constants and the handle zero-extended.
struct qbf_iocb {
    u64 command;
    s64 status;
    u64 handle;
    u64 flags;
    u64 param_size;
    union {
        struct {
            u64 offset;
            u64 address;
            u64 length;
            u64 returned_length;
            u64 ioctl_command;
        } buffer;
        struct {
            u64 index;
            u64 name_address;
            u64 name_length;
            u64 value_address;
            u64 value_length;
        } envbuf;
        struct {
            u64 cpu;
            u64 cpu_action;
            u64 start_address;
            u64 gp_value;
            u64 sp_value;
            u64 a1_value;
        } cpuctl;
        struct {
            u64 ticks;
        } time;
        struct {
            u64 index;
            u64 type;
            u64 start;
            u64 length;
        } meminfo;
        struct {
            u64 version;
            u64 total_memory;
            u64 fw_flags;
            u64 board_id;
            u64 boot_area_virtual;
            u64 boot_area_physical;
            u64 boot_area_size;
            u64 reserved[3];
        } fwinfo;
        struct {
            u64 status;
        } exitstat;
        struct {
            u64 status;
        } inpstat;
    } plist;
};
static_assert(sizeof(struct qbf_iocb) == 120, "the firmware reads 120-byte call blocks");
static_assert(offsetof(struct qbf_iocb, plist) == 40, "parameters start at byte 40");
static_assert(offsetof(struct qbf_iocb, plist.envbuf.value_length) == 72, "environment layout");
static_assert(offsetof(struct qbf_iocb, plist.cpuctl.a1_value) == 80, "CPU control layout");

// Command codes.
#define QBF_CMD_FW_GETINFO 0
#define QBF_CMD_FW_RESTART 1
#define QBF_CMD_FW_CPUCTL 3
#define QBF_CMD_FW_GETTIME 4
#define QBF_CMD_FW_MEMENUM 5
#define QBF_CMD_FW_FLUSHCACHE 6
#define QBF_CMD_DEV_GETHANDLE 9
#define QBF_CMD_DEV_OPEN 11
#define QBF_CMD_DEV_INPSTAT 12
#define QBF_CMD_DEV_READ 13
#define QBF_CMD_DEV_WRITE 14
#define QBF_CMD_DEV_IOCTL 15
#define QBF_CMD_DEV_CLOSE 16
#define QBF_CMD_DEV_GETINFO 17
#define QBF_CMD_ENV_GET 22
#define QBF_CMD_ENV_SET 23
#define QBF_CMD_ENV_ENUM 23  // the same code as set: the firmware decides

#define QBF_FLG_WARMSTART 1
#define QBF_STDHANDLE_CONSOLE 0

// What the firmware information call hands back.
struct qbf_fwinfo {
    s64 fwi_version;
    s64 fwi_totalmem;
    s64 fwi_flags;
    s64 fwi_boardid;
    s64 fwi_bootarea_va;
    s64 fwi_bootarea_pa;
    s64 fwi_bootarea_size;
};

__BEGIN_DECLS

extern u32 qbf_handle, qbf_entry, qbf_seal;

int qbf_init(u64 handle, u64 entry);
int qbf_iocb_dispatch(struct qbf_iocb *iocb);

int qbf_getfwinfo(struct qbf_fwinfo *info);
int qbf_exit(int warm, int status);
int qbf_cpu_start(int cpu, void (*fn)(void), long sp, long gp, long a1);
int qbf_cpu_stop(int cpu);
s64 qbf_getticks(void);
int qbf_enummem(int idx, int flags, u64 *start, u64 *length, u64 *type);
int qbf_flushcache(int flags);
int qbf_getstdhandle(int which);
int qbf_open(const char *name);
int qbf_inpstat(int handle);
int qbf_readblk(int handle, s64 offset, unsigned char *buffer, int length);
int qbf_writeblk(int handle, s64 offset, const unsigned char *buffer, int length);
int qbf_read(int handle, unsigned char *buffer, int length);
int qbf_write(int handle, const unsigned char *buffer, int length);
int qbf_ioctl(int handle, unsigned int ioctlnum, unsigned char *buffer, int length, int *retlen,
              s64 offset);
int qbf_close(int handle);
int qbf_getdevinfo(const char *name);
int qbf_getenv(const char *name, char *dest, int destlen);
int qbf_setenv(const char *name, const char *val);
int qbf_enumenv(int idx, char *name, int namelen, char *val, int vallen);

__noreturn __printf(1, 2) void qbf_die(const char *fmt, ...);

__END_DECLS
