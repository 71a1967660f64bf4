#pragma once
// A function of a bare image that only the host's harness calls, found by
// name: an image linked with section collection keeps it although nothing
// in the image calls it.
#define BARE_ENTRY __attribute__((used, retain))
