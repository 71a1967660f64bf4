#pragma once
// Calls into subsystems that are not in this image yet.  Such a function is
// declared __weak in its subsystem's header, and a weak symbol nobody
// defines is 0: the caller tests it and, when it is absent, names what it
// goes without (once per call site) instead of jumping to address 0.
#include <karvo/printk.h>

#define call_missing(what) ((void)printk_once(KERN_WARNING "%s is not in this image yet, skipped\n", what))
