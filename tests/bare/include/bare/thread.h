#pragma once
// A bare image runs without the kernel's boot thread: $28 holds whatever the
// harness left there.  Code under test that reads current_thread_info() gets
// this record for the fixture's scope instead.
#include <asm/thread_info.h>

class bare_thread {
public:
    bare_thread() : ti_{}
    {
        __asm__ __volatile__("move %0, $28" : "=r"(saved_));
        __asm__ __volatile__("move $28, %0" : : "r"(&ti_) : "memory");
    }
    ~bare_thread() { __asm__ __volatile__("move $28, %0" : : "r"(saved_) : "memory"); }
    bare_thread(const bare_thread &) = delete;
    bare_thread &operator=(const bare_thread &) = delete;

    struct thread_info *ti() { return &ti_; }

private:
    struct thread_info ti_;
    void *saved_;
};
