/*
 * Modules, their sysfs directory (/sys/module/<name>), attributes in it and
 * module parameters (/sys/module/<name>/parameters/<param>).
 */
#pragma once

#include "kernel/types.h"

#define PAGE_SIZE 4096

struct kobject {
        const char *name;
};

struct attribute {
        const char *name;
        umode_t mode;
};

struct kobj_attribute {
        struct attribute attr;
        long (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
        long (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
                      size_t count);
};

struct kernel_param;
struct kernel_param_ops {
        int (*set)(const char *val, const struct kernel_param *kp);
        int (*get)(char *buffer, const struct kernel_param *kp);
};

struct kparam_string {
        unsigned int maxlen;
        char *string;
};

struct kernel_param {
        const char *name;
        const struct kernel_param_ops *ops;
        u16 perm;
        union {
                void *arg;
                const struct kparam_string *str;
        };
};

extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_string;

struct module {
        const char *name;
        struct kobject mkobj;
        const struct kernel_param *params;
        unsigned num_params;
        int (*init)(void);
        void (*exit)(void);
        bool live;
};

/* The module's kobject is &THIS_MODULE->mkobj, as in the kernel. */
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);

/* Host side: load (params published, init run) and unload (exit run, directory gone). */
int kernel_module_load(struct module *mod);
void kernel_module_unload(struct module *mod);
