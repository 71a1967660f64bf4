#pragma once
// What the kernfs files share among themselves.
#include <karvo/kernfs.h>

struct kmem_cache;

extern "C" struct kmem_cache *kernfs_node_cache;
