/*
 * Internal errors. A broken invariant of the engine's records is never an
 * outcome of input: the process stops with a message naming the invariant.
 */
#pragma once

[[noreturn]] void kernel_bug(const char *file, int line, const char *what);

#define BUG() kernel_bug(__FILE__, __LINE__, "BUG")
#define BUG_ON(cond)                                                                               \
        do {                                                                                       \
                if (__builtin_expect(!!(cond), 0))                                                 \
                        kernel_bug(__FILE__, __LINE__, #cond);                                     \
        } while (0)
#define WARN_ON(cond) (!!(cond))
