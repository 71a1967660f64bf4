/*
 * Six fixed 65-byte NUL-terminated identification strings, filled in by newuname.
 */
#ifndef _SYS_UTSNAME_H
#define _SYS_UTSNAME_H

struct utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
    char domainname[65];
};

int newuname(struct utsname *buf);

#endif
