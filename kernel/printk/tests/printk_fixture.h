#pragma once
// A clean log and console registry for each case, a console that records
// what it is given, and a reader of the stored records.
#include <karvo/console.h>
#include <karvo/cpumask.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <bare/thread.h>

#include "../internal.h"

struct capture_console {
    struct console con;
    char out[4096];
    unsigned len;
    int writes;
    int setups;
    char setup_options[32];
    int setup_result;
};

void capture_init(capture_console *c, const char *name, short index, short flags);

// Stored records rendered one per line without prefixes, oldest first.
const char *log_text_all(char *buf, size_t size);

struct printk_fixture {
    bare_thread th;
    long task_state[64]; // the current task's record (only its address is used)

    printk_fixture();
    ~printk_fixture();
    void switch_task(long *task) { th.ti()->task = reinterpret_cast<struct task_struct *>(task); }
};
