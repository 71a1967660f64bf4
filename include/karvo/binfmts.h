#pragma once
// The exec record as the capability rules see it; the program loader owns
// the record and fills it.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct cred;
struct file;

// Why an exec may not raise privileges: bits of `unsafe`.
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_PTRACE_CAP 4
#define LSM_UNSAFE_NO_NEW_PRIVS 8

struct binprm {
    struct cred *cred;          // the new program's, being prepared
    struct file *file;
    const char *filename;
    unsigned int unsafe;        // LSM_UNSAFE_*
    unsigned int per_clear;     // personality bits to clear
    unsigned int cap_elevated;  // the effective set was made the permitted one
};
