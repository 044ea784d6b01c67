/*
 * The file tree of /dev, /sys and /proc. Each path names either a generic
 * node (read and write callbacks) or a character device number, whose open
 * goes to the cdev added for that number.
 */
#include <map>

#include "kernel/bug.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "kernel/vfs.h"

// ops and priv count only when is_chrdev is false, devt only when it is true. A device node leaves
// ops null, so is_chrdev has to be tested before ops is followed.
struct vfs_node {
        const vfs_node_ops *ops = nullptr;
        void *priv = nullptr;
        umode_t mode = 0;
        bool is_chrdev = false;
        dev_t devt = 0;
};

// Holds its own copy of the node, so unregistering the path leaves an open handle usable. The
// inode and file live inside it and last until vfs_close deletes it.
struct vfs_handle {
        vfs_node node;
        int flags = 0;
        struct inode inode {
        };
        struct file file {
        };
};

static std::map<std::string, vfs_node> &tree()
{
        // Built on the first call, so a registration made during static initialisation still finds
        // a constructed map.
        static std::map<std::string, vfs_node> nodes;
        return nodes;
}

// Only the ops and priv pointers are stored and nothing here frees them; both must outlive the
// node and every handle opened on it.
int vfs_register(const std::string &path, const vfs_node_ops *ops, void *priv, umode_t mode)
{
        if (tree().count(path))
                return -EEXIST;
        vfs_node n;
        n.ops = ops;
        n.priv = priv;
        n.mode = mode;
        tree()[path] = n;
        return 0;
}

/* Used by device_create: the node of a character device. */
int vfs_register_chrdev(const std::string &path, dev_t devt)
{
        if (tree().count(path))
                return -EEXIST;
        vfs_node n;
        n.is_chrdev = true;
        n.devt = devt;
        n.mode = 0600;
        tree()[path] = n;
        return 0;
}

void vfs_unregister(const std::string &path)
{
        tree().erase(path);
}

bool vfs_exists(const std::string &path)
{
        return tree().count(path) != 0;
}

struct cdev *kernel_cdev_lookup(dev_t devt);

int vfs_open(const std::string &path, int flags, vfs_handle **out)
{
        kernel_syscall call;
        auto it = tree().find(path);
        if (it == tree().end())
                return -ENOENT;
        const vfs_node &n = it->second;
        // One write bit from owner, group or other is enough: 0200 passes, 0444 gives -EACCES. The
        // caller's identity plays no part.
        if (flags == 1 && !(n.mode & 0222))
                return -EACCES;
        if (flags == 0 && !(n.mode & 0444))
                return -EACCES;
        auto *h = new vfs_handle;
        h->node = n;
        h->flags = flags;
        if (n.is_chrdev) {
                // Looked up at each open, not at registration, so the node may exist while no cdev
                // does; opening it then gives -ENODEV.
                struct cdev *c = kernel_cdev_lookup(n.devt);
                if (!c) {
                        delete h;
                        return -ENODEV;
                }
                h->inode.i_rdev = n.devt;
                h->inode.i_cdev = c;
                h->file.f_op = c->ops;
                // Set before the open callback runs, since that receives both structures. Later
                // calls go through file.f_op, so a callback that replaces it redirects them.
                h->file.f_inode = &h->inode;
                if (c->ops->open) {
                        int r = c->ops->open(&h->inode, &h->file);
                        if (r < 0) {
                                // A failed open is not followed by release, and *out stays unset.
                                delete h;
                                return r;
                        }
                }
        }
        *out = h;
        return 0;
}

long vfs_write(vfs_handle *h, const char *buf, size_t count)
{
        kernel_syscall call;
        if (h->flags != 1)
                return -EBADF;
        if (h->node.is_chrdev) {
                if (!h->file.f_op->write)
                        return -EINVAL;
                return h->file.f_op->write(&h->file, buf, count, &h->file.f_pos);
        }
        if (!h->node.ops->write)
                return -EACCES;
        return h->node.ops->write(h->node.priv, buf, count);
}

long vfs_read(vfs_handle *h, std::string &out)
{
        kernel_syscall call;
        out.clear();
        if (h->flags != 0)
                return -EBADF;
        if (h->node.is_chrdev) {
                if (!h->file.f_op->read)
                        return -EINVAL;
                char buf[4096];
                long total = 0;
                // Only a return of 0 ends the loop. With 5000 bytes and a driver that fills the
                // buffer, the reads give 4096, 904 and 0, for a total of 5000. An error midway
                // leaves the earlier bytes in out.
                for (;;) {
                        long r = h->file.f_op->read(&h->file, buf, sizeof(buf), &h->file.f_pos);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return total;
                        out.append(buf, (size_t)r);
                        total += r;
                }
        }
        if (!h->node.ops->read)
                return -EINVAL;
        int r = h->node.ops->read(h->node.priv, out);
        // Only the sign of the callback's result matters; the count comes from the text itself.
        return r < 0 ? r : (long)out.size();
}

int vfs_close(vfs_handle *h)
{
        kernel_syscall call;
        int r = 0;
        if (h->node.is_chrdev && h->file.f_op->release)
                r = h->file.f_op->release(&h->inode, &h->file);
        // The handle is freed even when release fails, so it must not be closed again.
        delete h;
        return r;
}

long vfs_write_file(const std::string &path, const std::string &text)
{
        vfs_handle *h;
        int r = vfs_open(path, 1, &h);
        if (r < 0)
                return r;
        long w = vfs_write(h, text.data(), text.size());
        // Closes before looking at w, so a failed write still frees the handle. A write error
        // takes precedence over a close error, and a short write is returned, not retried.
        int c = vfs_close(h);
        if (w < 0)
                return w;
        return c < 0 ? c : w;
}

int vfs_read_file(const std::string &path, std::string &out)
{
        vfs_handle *h;
        int r = vfs_open(path, 0, &h);
        if (r < 0)
                return r;
        long n = vfs_read(h, out);
        vfs_close(h);
        return n < 0 ? (int)n : 0;
}
