#pragma once
// Allocation flags.  Only what is used so far is declared here.
#include <karvo/types.h>

#define __GFP_HIGH 0x20u
#define __GFP_ZERO 0x8000u
#define __GFP_ATOMIC 0x80000u
#define __GFP_KSWAPD_RECLAIM 0x1000000u
#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
