/*
 * Numbers the syslog call's actions 0 to 10 and its two callers. do_syslog and
 * check_syslog_permissions take an action as type and a caller code as source, and dmesg_restrict
 * is the shared setting declared beside them.
 */
#pragma once
// The actions of the syslog call, and who is asking.
#include <karvo/compiler.h>

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

__BEGIN_DECLS
extern int dmesg_restrict;
int do_syslog(int type, char __user *buf, int len, int source);
int check_syslog_permissions(int type, int source);
__END_DECLS
