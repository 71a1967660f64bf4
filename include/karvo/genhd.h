#pragma once
// Disks and their partitions.  Only the fields read outside the block layer
// are listed so far.
#include <karvo/types.h>

#define DISK_NAME_LEN 32

struct hd_struct {
    int partno;
};

struct timer_entropy_state;

struct gendisk {
    char disk_name[DISK_NAME_LEN];
    struct timer_entropy_state *random; // completion timings, for the entropy pool
};
