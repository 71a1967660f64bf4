/*
 * Maps bool, true and false onto _Bool for C, leaving C++ its built-in keywords.
 */
#ifndef _STDBOOL_H
#define _STDBOOL_H

#ifndef __cplusplus
#define bool _Bool
#define true 1
#define false 0
#endif
#define __bool_true_false_are_defined 1

#endif
