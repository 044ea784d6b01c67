/*
 * Character-device numbers, cdevs, device classes and devices. A device
 * made with device_create shows up as /dev/<name>.
 */
#include <cstdarg>
#include <map>
#include <string>

#include "kernel/bug.h"
#include "kernel/fs.h"
#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/vfs.h"

// Device numbers, cdevs, classes and devices live in three maps and a counter, and each creating
// call has a destroying call that takes its entry out again. A caller reserves a number, adds a
// cdev under it and creates a device under a class, which registers a /dev path for the same
// number; kernel_cdev_lookup leads from that number back to the cdev. The creating calls ask
// kernel_should_fail before they change anything, so a caller's unwinding can be exercised at each
// step.
int vfs_register_chrdev(const std::string &path, dev_t devt);

struct kclass {
        std::string name;
};
struct device {
        struct kclass *cls;
        dev_t devt;
        std::string name;
};

static unsigned next_major = 250;
static std::map<dev_t, unsigned> regions;    /* first number -> count */
static std::map<dev_t, struct cdev *> cdevs; /* number -> added cdev */
static std::map<dev_t, struct device *> devices;
static unsigned classes;

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *)
{
        if (kernel_should_fail("alloc_chrdev_region"))
                return -EBUSY;
        *dev = MKDEV(next_major, baseminor);
        // Majors count down and are not reused: the first region gets 250, the next 249, even if
        // the first was released in between.
        next_major--;
        regions[*dev] = count;
        return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
        auto it = regions.find(from);
        // A region goes back whole, by its first number and its exact count; anything else is an
        // internal error.
        BUG_ON(it == regions.end() || it->second != count);
        regions.erase(it);
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
        cdev->ops = fops;
        cdev->owner = nullptr;
        cdev->dev = 0;
        cdev->count = 0;
        cdev->added = false;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned count)
{
        if (kernel_should_fail("cdev_add"))
                return -ENOMEM;
        // A number carries at most one added cdev; a second one stops the process instead of
        // returning an error.
        BUG_ON(cdevs.count(dev));
        cdev->dev = dev;
        cdev->count = count;
        cdev->added = true;
        cdevs[dev] = cdev;
        return 0;
}

void cdev_del(struct cdev *cdev)
{
        // A cdev that was initialised but not added, or was already deleted, has no map entry to
        // take out.
        if (cdev->added)
                cdevs.erase(cdev->dev);
        cdev->added = false;
}

struct cdev *kernel_cdev_lookup(dev_t devt)
{
        auto it = cdevs.find(devt);
        return it == cdevs.end() ? nullptr : it->second;
}

struct kclass *class_create(struct module *, const char *name)
{
        if (kernel_should_fail("class_create"))
                return (struct kclass *)ERR_PTR(-ENOMEM);
        auto *cls = kernel_new<kclass>(name);
        if (!cls)
                return (struct kclass *)ERR_PTR(-ENOMEM);
        classes++;
        return cls;
}

void class_destroy(struct kclass *cls)
{
        // Accepts what a failed class_create returned, without lowering the counter for a class
        // that was not counted.
        if (IS_ERR_OR_NULL(cls))
                return;
        classes--;
        kernel_delete(cls);
}

struct device *device_create(struct kclass *cls, struct device *, dev_t devt, void *,
                             const char *fmt, ...)
{
        if (kernel_should_fail("device_create"))
                return (struct device *)ERR_PTR(-ENOMEM);
        char name[64];
        va_list a;
        va_start(a, fmt);
        kvsnprintf(name, sizeof(name), fmt, a);
        va_end(a);
        auto *d = kernel_new<device>(cls, devt, name);
        if (!d)
                return (struct device *)ERR_PTR(-ENOMEM);
        // Registering the path comes before the map entry, so on failure only the object has to be
        // freed.
        if (vfs_register_chrdev(std::string("/dev/") + name, devt) < 0) {
                kernel_delete(d);
                return (struct device *)ERR_PTR(-EEXIST);
        }
        devices[devt] = d;
        return d;
}

void device_destroy(struct kclass *, dev_t devt)
{
        auto it = devices.find(devt);
        if (it == devices.end())
                return;
        // The path is built from the name inside the device, so this must precede the delete.
        vfs_unregister("/dev/" + it->second->name);
        kernel_delete(it->second);
        devices.erase(it);
}

unsigned kernel_chrdev_count(void)
{
        return (unsigned)(regions.size() + cdevs.size() + devices.size() + classes);
}
