#pragma once
#include <karvo/compiler.h>

__BEGIN_DECLS
// Shell-style matching of the whole string: "?" one character, "*" any run
// (slashes included), "[...]" a class of characters and ranges ("!" first
// negates, "]" first is a member), "\" quotes the next pattern character.
// A "[" without its "]" is an ordinary character.
bool glob_match(const char *pat, const char *str) __pure;
__END_DECLS
