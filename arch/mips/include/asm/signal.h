#pragma once
// Signal numbers of this processor's ABI (some differ from other ports).
#define SIGILL 4
#define SIGTRAP 5
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
