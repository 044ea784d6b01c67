/*
 * Small kernel services: random bytes, user copies, string helpers.
 */
#pragma once

#include <cstring>

#include "kernel/types.h"

void get_random_bytes(void *buf, int nbytes);
void kernel_random_seed(u64 seed);
/*
 * Seeds the generator from the operating system's entropy; false (errno
 * set) when none could be read. A host facing real networks calls it before
 * loading anything that seeds its tables from get_random_bytes.
 */
bool kernel_random_seed_from_system();

/* Returns the number of bytes that could not be copied. */
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
/* The next n user copies fail entirely. */
void kernel_uaccess_fail_next(unsigned n);

char *strnstr(const char *s1, const char *s2, size_t len);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
char *skip_spaces(const char *str);
/* The value of one hexadecimal digit, or -1 for any other character. */
int hex_to_bin(unsigned char ch);
/* "xx:xx:xx:xx:xx:xx" at the start of s, two hex digits a byte: true and mac filled. */
bool mac_pton(const char *s, u8 *mac);

/* Named failure points of registration calls ("alloc_chrdev_region", "cdev_add",
 * "class_create", "device_create", "sysfs_create_file", "proc_mkdir"): the next call fails. */
void kernel_fail_call(const char *name);
bool kernel_should_fail(const char *name);
void kernel_fail_reset(void);
