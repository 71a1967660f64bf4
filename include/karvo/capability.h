#pragma once
#include <karvo/compiler.h>

struct task_struct;

#define CAP_SETPCAP 8
#define CAP_SYS_MODULE 16
#define CAP_SYS_ADMIN 21
#define CAP_SYSLOG 34

__BEGIN_DECLS
bool capable(int cap);
// Whether t holds cap in the initial user namespace, without an audit record.
bool has_capability_noaudit(struct task_struct *t, int cap) __weak;
__END_DECLS
