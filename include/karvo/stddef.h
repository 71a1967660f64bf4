#pragma once
#include <karvo/types.h>

#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif
#define sizeof_field(type, member) sizeof(((type *)0)->member)

#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))

// The record that embeds `member` at `ptr`.
#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - offsetof(type, member)))
