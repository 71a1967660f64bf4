#pragma once
// Program loading: the exec record that carries a program from execve to its
// format loader, the registry of executable formats, and the steps that
// every loader calls in order.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/types.h>

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct path;
struct vm_area_struct;
struct coredump_params;
struct user_arg_ptr;

// Why an exec may not raise privileges: bits of `unsafe`.
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_PTRACE_CAP 4
#define LSM_UNSAFE_NO_NEW_PRIVS 8

#define BINPRM_BUF_SIZE 128
#define MAX_ARG_STRLEN (32 * 4096)
#define MAX_ARG_STRINGS 0x7fffffff
#define MAX_ARG_PAGES_BYTES 131072ul
#define STACK_TOP_EXEC 0x7ffff000ul
#define STACK_GROWTH_RESERVE 131072ul

// exec_flags.
#define BINPRM_FLAGS_ENFORCE_NONDUMP 1
#define BINPRM_FLAGS_EXECFD 2
#define BINPRM_FLAGS_PATH_INACCESSIBLE 4

// Dumpability of an address space (its two low flag bits).
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2

// Who asks kernel_read_file for a file, and whether the buffer is theirs.
enum kernel_read_file_id {
    READING_UNKNOWN = 0,
    READING_FIRMWARE = 1,
    READING_FIRMWARE_PREALLOC_BUFFER = 2,
    READING_MODULE = 3,
};

// setup_arg_pages' executable-stack mode.
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

// One execve in progress.  The capability rules read and write `cred`,
// `unsafe`, `per_clear` and `cap_elevated`; everything else is the loader's.
struct binprm {
    char header[BINPRM_BUF_SIZE];   // the first 128 bytes of `file`, zero past its end
    struct vm_area_struct *stack_vma;
    unsigned long stack_pages;      // charged to the caller while the exec runs
    struct mm_struct *mm;           // null once the caller switched to it
    unsigned long arg_top;          // lowest address of the argument area so far
    unsigned int creds_ready : 1;
    unsigned int depth;
    struct file *file;
    struct cred *cred;              // the new program's credentials; null once installed
    unsigned int unsafe;            // LSM_UNSAFE_*
    unsigned int per_clear;         // personality bits to clear
    unsigned int cap_elevated;      // the new effective capabilities were raised
    int argc, envc;
    const char *prog_name;          // the name shown: command name, AT_EXECFN
    const char *run_name;           // the file really run; a private copy unless `prog_name`
    unsigned int exec_flags;        // BINPRM_FLAGS_*
    unsigned int execfd;            // the descriptor of AT_EXECFD
    unsigned long loader_addr;
    unsigned long execfn_addr;      // user address of the copied file name
};

// One executable format.  Statically allocated by its loader.
struct binfmt {
    struct list_head lh;
    struct module *module;
    int (*load_binary)(struct binprm *bprm);
    int (*load_shlib)(struct file *file);
    int (*core_dump)(struct coredump_params *cprm);
    unsigned long min_coredump;
};

// The last 4 bytes of the argument area stay free: the strings end below.
#define ARG_AREA_TOP_GAP sizeof(void *)

__BEGIN_DECLS
extern struct list_head formats;
extern int suid_dumpable;

void __register_binfmt(struct binfmt *fmt, int insert);
void unregister_binfmt(struct binfmt *fmt);
static inline void register_binfmt(struct binfmt *fmt)
{
    __register_binfmt(fmt, 0);
}

[[nodiscard]] int search_binary_handler(struct binprm *bprm);
[[nodiscard]] int prepare_binprm(struct binprm *bprm);
[[nodiscard]] int flush_old_exec(struct binprm *bprm);
void setup_new_exec(struct binprm *bprm);
[[nodiscard]] int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct binprm *bprm);
void set_binfmt(struct binfmt *fmt);
void would_dump(struct binprm *bprm, struct file *file);
[[nodiscard]] int copy_strings_kernel(int argc, const char *const *argv, struct binprm *bprm);
[[nodiscard]] int remove_arg_zero(struct binprm *bprm);
[[nodiscard]] int bprm_change_interp(const char *interp, struct binprm *bprm);
struct file *open_exec(const char *name);
bool path_noexec(const struct path *path);
ssize_t kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
void set_dumpable(struct mm_struct *mm, int value);
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct cred *prepare_exec_creds(void);
int get_dumpable(struct mm_struct *mm);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);
char *get_task_comm(char *buf, struct task_struct *tsk);
int do_execve(struct filename *filename, const char __user *const __user *argv,
              const char __user *const __user *envp);
int do_execveat(int fd, struct filename *filename, const char __user *const __user *argv,
                const char __user *const __user *envp, int flags);
int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size, int id);
int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size, int id);
int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, int id);

// A file being run may not be written, and one open for writing not run.
int deny_write_access(struct file *file);
void allow_write_access(struct file *file);
__END_DECLS
