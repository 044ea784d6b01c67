/*
 * Character devices, device classes and the file interface user space sees.
 *
 * A device created with device_create appears as /dev/<name>; opening that
 * path finds the cdev added for its number and runs its file operations.
 */
#pragma once

#include "kernel/types.h"

#define __user
#define MINORBITS 20
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & ((1U << MINORBITS) - 1)))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

struct module;
struct file;
struct inode;

struct file_operations {
        struct module *owner;
        long (*read)(struct file *, char __user *, size_t, loff_t *);
        long (*write)(struct file *, const char __user *, size_t, loff_t *);
        int (*open)(struct inode *, struct file *);
        int (*release)(struct inode *, struct file *);
};

struct cdev {
        struct module *owner;
        const struct file_operations *ops;
        dev_t dev;
        unsigned int count;
        bool added;
};

struct inode {
        dev_t i_rdev;
        struct cdev *i_cdev;
};

struct file {
        const struct file_operations *f_op;
        void *private_data;
        loff_t f_pos;
        struct inode *f_inode;
};

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned count);
void cdev_del(struct cdev *cdev);

struct kclass;
struct device;
struct kclass *class_create(struct module *owner, const char *name);
void class_destroy(struct kclass *cls);
__attribute__((format(printf, 5, 6))) struct device *device_create(struct kclass *cls,
                                                                   struct device *parent,
                                                                   dev_t devt, void *drvdata,
                                                                   const char *fmt, ...);
void device_destroy(struct kclass *cls, dev_t devt);

/* Registered device numbers, cdevs, classes and devices (tests check the unwinding). */
unsigned kernel_chrdev_count(void);
