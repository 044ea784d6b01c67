/*
 * The control plane: the control device, the sysfs switch and stop
 * request, the module parameters.
 */
#pragma once

#include "kernel/fs.h"
#include "kernel/sysfs.h"
#include "zet/tbq.h"

#define TBQ_WRITE_BUF_MAX 262144

/* One per open of the control device. */
struct tbq_write_buf {
        u32 length;                       /* bytes received so far */
        char text[TBQ_WRITE_BUF_MAX + 1]; /* always zero-terminated */
};

int tbq_device_register(void);
void tbq_device_unregister(void);
int tbq_open(struct inode *inode, struct file *file);
long tbq_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
long tbq_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
int tbq_release(struct inode *inode, struct file *file);
/*
 * 0; TBQ_RELOAD_REJECTED for a group configuration that was not valid; or,
 * for new group rules discarded because the engine could not be stopped,
 * the stop's negative error (-ETIMEDOUT, -EINTR, ...).
 */
#define TBQ_RELOAD_REJECTED (-1)
int tbq_reload(char *text, size_t length);
/* Status-changing commands are accepted from load (open) until unload begins (close). */
void tbq_reload_open(void);
void tbq_reload_close(void);

int tbq_sysfs_register(void);
void tbq_sysfs_unregister(void);
int tbq_disable(void);
/*
 * Process context: a new engine status, then a grace period. The word is
 * written with bottom halves disabled, where the packet path and the timer
 * read it: on the router one store, here the one way two threads may share
 * it.
 */
void tbq_set_status(u32 status);
long tbq_sysfs_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
long tbq_sysfs_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
                     size_t count);

int tbq_param_set_uint(const char *val, const struct kernel_param *kp);
int tbq_param_get_uint(char *buffer, const struct kernel_param *kp);
int tbq_param_set_max_backlog_packets(u32 value, char *buf);
int tbq_param_set_latency_shift(u32 value, char *buf);
int tbq_param_set_disable_timeout(u32 value, char *buf);
extern const struct kernel_param zet_params[];
extern const unsigned zet_num_params;
