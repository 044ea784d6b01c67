/*
 * The file tree user space sees: /dev, /sys and /proc entries that the
 * kernel interfaces create. Hosts open, write, read and close them the way a
 * process does; results are byte counts or negative error numbers.
 */
#pragma once

#include <string>

#include "kernel/types.h"

struct file;

/* Generic nodes (the base module's proc pages use these). */
struct vfs_node_ops {
        /* Read the whole content into out; negative error or 0. */
        int (*read)(void *priv, std::string &out);
        /* Write one buffer; bytes taken or a negative error. */
        long (*write)(void *priv, const char *buf, size_t count);
};
int vfs_register(const std::string &path, const struct vfs_node_ops *ops, void *priv, umode_t mode);
void vfs_unregister(const std::string &path);
bool vfs_exists(const std::string &path);

struct vfs_handle;
/* flags: 0 read, 1 write. */
int vfs_open(const std::string &path, int flags, struct vfs_handle **out);
long vfs_write(struct vfs_handle *h, const char *buf, size_t count);
long vfs_read(struct vfs_handle *h, std::string &out);
int vfs_close(struct vfs_handle *h);

/* Convenience for hosts: open, one write, close (the shell's echo). */
long vfs_write_file(const std::string &path, const std::string &text);
/* Open, read all, close (the shell's cat). */
int vfs_read_file(const std::string &path, std::string &out);
