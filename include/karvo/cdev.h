#pragma once
// Character devices: ranges of device numbers a driver claims, and the
// record that carries its file operations for a range.
#include <karvo/compiler.h>
#include <karvo/kobject.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct seq_file;

struct cdev {
    struct kobject kobj;
    struct module *owner;
    const struct file_operations *ops;
    struct list_head list; // the inodes bound to this record
    dev_t dev;
    unsigned int count;
};

#define CHRDEV_MAJOR_HASH_SIZE 255
#define CHRDEV_MAJOR_DYN_END 234 // dynamic majors below this are warned about

__BEGIN_DECLS
extern const struct file_operations def_chr_fops;
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
void unregister_chrdev(unsigned int major, const char *name);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
void cdev_put(struct cdev *p);
int chrdev_open(struct inode *inode, struct file *filp);
void cd_forget(struct inode *inode);
void chrdev_show(struct seq_file *f, off_t offset);
__END_DECLS
