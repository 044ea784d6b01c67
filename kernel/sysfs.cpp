/*
 * Module directories in sysfs, their attribute files and module parameters.
 *
 * A write to a sysfs file is handed to its store operation as the kernel
 * does: a zero-terminated page copy of at most PAGE_SIZE - 1 bytes. A read
 * fills one zeroed page; a parameter's read gets a line end added.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/bug.h"
#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/sysfs.h"
#include "kernel/vfs.h"

// Backs the files in a module's sysfs directory: vfs nodes call the read and write handlers here,
// which pass data through a page-sized buffer to the module's show, store, get and set callbacks.
// Loading publishes the parameters and then runs init, which can add attribute files; unloading
// runs exit and then takes both kinds away. Attribute records sit in one shared list that removal
// searches by kobject, while parameter nodes point straight into the module's own table, so that
// table must outlive them.
static std::string module_dir(const struct kobject *kobj)
{
        return std::string("/sys/module/") + kobj->name;
}

struct page_copy {
        char page[PAGE_SIZE];
        size_t count;
        page_copy(const char *buf, size_t n)
        {
                // One byte is kept for the terminator: a write of 5000 bytes is cut to 4095, with
                // the zero at page[4095].
                count = n < PAGE_SIZE - 1 ? n : PAGE_SIZE - 1;
                memcpy(page, buf, count);
                page[count] = 0;
        }
};

// Ties a vfs node to its attribute. The path is kept because unregistering needs it again.
struct attr_file {
        struct kobject *kobj;
        struct kobj_attribute *attr;
        std::string path;
};

// Owns each record from successful registration until remove_attr_files deletes it.
static std::vector<attr_file *> attr_files;

static int attr_read(void *priv, std::string &out)
{
        auto *f = static_cast<attr_file *>(priv);
        if (!f->attr->show)
                return -EIO;
        char page[PAGE_SIZE] = {};
        long n = f->attr->show(f->kobj, f->attr, page);
        if (n < 0)
                return (int)n;
        // The length comes from show's result, not from a terminator, so show must return no more
        // than PAGE_SIZE.
        out.assign(page, (size_t)n);
        return 0;
}

static long attr_write(void *priv, const char *buf, size_t count)
{
        auto *f = static_cast<attr_file *>(priv);
        if (!f->attr->store)
                return -EIO;
        auto copy = std::make_unique<page_copy>(buf, count);
        return f->attr->store(f->kobj, f->attr, copy->page, copy->count);
}

static const vfs_node_ops attr_ops = {attr_read, attr_write};

int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
        if (kernel_should_fail("sysfs_create_file"))
                return -ENOMEM;
        /* An attribute is the first member of its kobj_attribute. */
        std::string path = module_dir(kobj) + "/" + attr->name;
        auto *f = kernel_new<attr_file>(kobj, (struct kobj_attribute *)attr, path);
        if (!f)
                return -ENOMEM;
        int r = vfs_register(path, &attr_ops, f, attr->mode);
        // The node was not registered, so the record is still ours to free and never enters the
        // list.
        if (r < 0) {
                kernel_delete(f);
                return r;
        }
        attr_files.push_back(f);
        return 0;
}

// Removes one attribute of kobj, or all of them when only is null.
static void remove_attr_files(struct kobject *kobj, const struct attribute *only)
{
        for (auto it = attr_files.begin(); it != attr_files.end();) {
                attr_file *f = *it;
                if (f->kobj == kobj && (!only || &f->attr->attr == only)) {
                        // Unregister first: the node holds f as its private pointer, and the path
                        // passed here lives inside f.
                        vfs_unregister(f->path);
                        kernel_delete(f);
                        it = attr_files.erase(it);
                } else {
                        ++it;
                }
        }
}

void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
        remove_attr_files(kobj, attr);
}

static int param_read(void *priv, std::string &out)
{
        auto *kp = static_cast<const kernel_param *>(priv);
        char page[PAGE_SIZE] = {};
        int n = kp->ops->get(page, kp);
        if (n < 0)
                return n;
        out.assign(page, (size_t)n);
        out += '\n';
        return 0;
}

static long param_write(void *priv, const char *buf, size_t count)
{
        auto *kp = static_cast<const kernel_param *>(priv);
        if (!kp->ops->set)
                return -EPERM;
        auto copy = std::make_unique<page_copy>(buf, count);
        int r = kp->ops->set(copy->page, kp);
        // Success reports the bytes taken after the cut, so a 5000-byte write returns 4095.
        return r ? r : (long)copy->count;
}

static const vfs_node_ops param_ops = {param_read, param_write};

int kernel_module_load(struct module *mod)
{
        kernel_syscall call;
        BUG_ON(mod->live);
        std::string dir = module_dir(&mod->mkobj) + "/parameters/";
        for (unsigned i = 0; i < mod->num_params; i++) {
                const kernel_param *kp = &mod->params[i];
                vfs_register(dir + kp->name, &param_ops, const_cast<kernel_param *>(kp), kp->perm);
        }
        /* A freshly loaded module starts with fresh static state of its log sites. */
        kernel_ratelimit_reset_all();
        int r = mod->init ? mod->init() : 0;
        // A failed init leaves nothing published: the parameters go, and so do attribute files it
        // created before failing. live stays false, so the module can be loaded again.
        if (r) {
                for (unsigned i = 0; i < mod->num_params; i++)
                        vfs_unregister(dir + mod->params[i].name);
                remove_attr_files(&mod->mkobj, nullptr);
                return r;
        }
        mod->live = true;
        return 0;
}

void kernel_module_unload(struct module *mod)
{
        kernel_syscall call;
        BUG_ON(!mod->live);
        // exit runs while the files are still registered; attributes it doesn't remove itself are
        // swept up below.
        if (mod->exit)
                mod->exit();
        std::string dir = module_dir(&mod->mkobj) + "/parameters/";
        for (unsigned i = 0; i < mod->num_params; i++)
                vfs_unregister(dir + mod->params[i].name);
        /* Attribute files go away with the module's directory. */
        remove_attr_files(&mod->mkobj, nullptr);
        mod->live = false;
}

/* Standard parameter operations. */
static int param_set_uint(const char *val, const struct kernel_param *kp)
{
        char *end;
        // strtoul sets errno on overflow but never clears it, so an old value would look like a
        // failure.
        errno = 0;
        const char *p = val;
        while (*p == ' ' || *p == '\t')
                p++;
        // strtoul would accept a minus sign and wrap the value around, so it is refused here, as
        // is blank input.
        if (*p == '-' || !*p)
                return -EINVAL;
        // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
        unsigned long v = strtoul(p, &end, 0);
        if (end == p)
                return -EINVAL;
        if (*end == '\n')
                end++;
        // One line end may follow the number, nothing else. The value is stored only after this
        // check, so a refused write keeps the old one.
        if (*end || errno || v > UINT_MAX)
                return -EINVAL;
        *(unsigned *)kp->arg = (unsigned)v;
        return 0;
}

static int param_get_uint(char *buffer, const struct kernel_param *kp)
{
        return ksprintf(buffer, "%u", *(unsigned *)kp->arg);
}

const struct kernel_param_ops param_ops_uint = {param_set_uint, param_get_uint};

static int param_set_copystring(const char *val, const struct kernel_param *kp)
{
        // maxlen includes the terminator: with 16, up to 15 characters fit, and a line end in the
        // write counts as one of them.
        if (strlen(val) + 1 > kp->str->maxlen)
                return -ENOSPC;
        strcpy(kp->str->string, val);
        return 0;
}

static int param_get_string(char *buffer, const struct kernel_param *kp)
{
        // The scan stops at maxlen even if no terminator is found; buffer needs room for n + 1
        // bytes.
        size_t n = strnlen(kp->str->string, kp->str->maxlen);
        memcpy(buffer, kp->str->string, n);
        buffer[n] = 0;
        return (int)n;
}

const struct kernel_param_ops param_ops_string = {param_set_copystring, param_get_string};
