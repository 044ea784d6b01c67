/*
 * The control device /dev/tbq. A writer opens it, writes one document in
 * any number of writes and closes it; the document is carried out at the
 * close. One holder at a time: tbq_mutex is held from open to release.
 */
#include <cstring>

#include "kernel/misc.h"
#include "kernel/slab.h"
#include "zet/control/control.h"
#include "zet/frame/frame.h"

static dev_t tbq_devno;
static struct cdev tbq_cdev;
static struct kclass *tbq_class;
static struct mutex tbq_mutex;

static const struct file_operations tbq_fops = {
    THIS_MODULE, tbq_read, tbq_write, tbq_open, tbq_release,
};

int tbq_device_register(void)
{
        mutex_init(&tbq_mutex);
        int err = alloc_chrdev_region(&tbq_devno, 0, 1, "tbq");
        if (err) {
                printk("[err: %s,%d] ", "tbq_register_chrdev", 1110);
                printk("====tbq register chr dev region failed. %d\n", err);
                return -EINVAL;
        }
        cdev_init(&tbq_cdev, &tbq_fops);
        tbq_cdev.owner = THIS_MODULE;
        if (cdev_add(&tbq_cdev, tbq_devno, 1)) {
                unregister_chrdev_region(tbq_devno, 1);
                return -EINVAL;
        }
        tbq_class = class_create(THIS_MODULE, "tbq");
        if (IS_ERR_OR_NULL(tbq_class)) {
                cdev_del(&tbq_cdev);
                unregister_chrdev_region(tbq_devno, 1);
                return -EINVAL;
        }
        struct device *dev = device_create(tbq_class, nullptr, tbq_devno, nullptr, "tbq");
        if (IS_ERR_OR_NULL(dev)) {
                class_destroy(tbq_class);
                cdev_del(&tbq_cdev);
                unregister_chrdev_region(tbq_devno, 1);
                return -EINVAL;
        }
        return 0;
}

void tbq_device_unregister(void)
{
        device_destroy(tbq_class, tbq_devno);
        class_destroy(tbq_class);
        cdev_del(&tbq_cdev);
        unregister_chrdev_region(tbq_devno, 1);
}

int tbq_open(struct inode *, struct file *file)
{
        auto *wb = static_cast<struct tbq_write_buf *>(vzalloc(sizeof(struct tbq_write_buf)));
        if (!wb)
                return -EINVAL;
        mutex_lock(&tbq_mutex);
        file->private_data = wb;
        return 0;
}

long tbq_read(struct file *, char __user *, size_t, loff_t *)
{
        return 0;
}

long tbq_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
        auto *wb = static_cast<struct tbq_write_buf *>(file->private_data);
        /* Compared without adding, so no count can wrap past the bound. */
        if (count > TBQ_WRITE_BUF_MAX - wb->length) {
                TBQ_INFO("config overflow, cur_size: %d, block_size: %d, max_size: %d",
                         (int)wb->length, (int)count, TBQ_WRITE_BUF_MAX);
                return -EINVAL;
        }
        if (copy_from_user(wb->text + wb->length, buf, count)) {
                /* A partial copy must not leave bytes behind the text's end. */
                memset(wb->text + wb->length, 0, count);
                return -EINVAL;
        }
        wb->length += (u32)count;
        return (long)count;
}

/*
 * The document is carried out here, and the close reports one outcome: new
 * group rules that were discarded because the engine could not be
 * stopped fail it with the stop's error. Everything else closes with
 * success, a rejected document too (its lines in the log say why).
 */
int tbq_release(struct inode *, struct file *file)
{
        auto *wb = static_cast<struct tbq_write_buf *>(file->private_data);
        int r = tbq_reload(wb->text, wb->length);
        file->private_data = nullptr;
        mutex_unlock(&tbq_mutex);
        vfree(wb);
        return r == TBQ_RELOAD_REJECTED ? 0 : r;
}
