/*
 * Descriptor constants and the POSIX-style process, file and memory calls: I/O, pipes, descriptor
 * duplication, paths, process identity, timing, and the program break. Also declares the generic
 * syscall entry and the two process-ending calls.
 */
#ifndef _UNISTD_H
#define _UNISTD_H

#include <sys/types.h>

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

#define F_OK 0
#define X_OK 1
#define W_OK 2
/* The modes are bits that combine, e.g. R_OK|W_OK is 6; F_OK (0) tests only that the path exists. */
#define R_OK 4

extern char **environ;

ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
int close(int fd);
off_t lseek(int fd, off_t offset, int whence);
/* The 64-bit offset is split into 32-bit halves and the new position is written to *result. For
   example, offset 0x100000000 is passed as high 1, low 0. */
int llseek(int fd, unsigned long offset_high, unsigned long offset_low,
           loff_t *result, int whence);
int pipe(int fds[2]);
int pipe2(int fds[2], int flags);
int dup(int fd);
int dup2(int fd, int newfd);
int dup3(int fd, int newfd, int flags);
int unlink(const char *path);
int rmdir(const char *path);
int chdir(const char *path);
int access(const char *path, int mode);
char *getcwd(char *buf, size_t size);
pid_t fork(void);
int execve(const char *path, char *const argv[], char *const envp[]);
pid_t getpid(void);
pid_t getppid(void);
pid_t gettid(void);
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
int sched_yield(void);
unsigned int alarm(unsigned int seconds);
int pause(void);
void sync(void);

/* The kernel's break call: returns the new break, or the old one on failure. */
void *__brk(void *end);
int brk(void *end);
void *sbrk(ptrdiff_t increment);

long syscall(long number, ...);
_Noreturn void _exit(int status);
_Noreturn void exit_group(int status);

#endif
