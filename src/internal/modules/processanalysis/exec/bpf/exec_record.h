/* One interpreter start as the kernel program hands it to the daemon. Shared
 * by the BPF program (after vmlinux.h) and the daemon (after <linux/types.h>):
 * kernel types only, no padding the two compilers could lay out apart. */
#ifndef VX_EXEC_RECORD_H
#define VX_EXEC_RECORD_H

/* Argument bytes a record carries at most; longer command lines are read
 * from /proc by the daemon. */
#define VX_EXEC_ARGS_MAX 4096

/* vx_name_prefixes: the executable names that count as interpreters besides
 * the files of the map, as prefixes of their base names; the first entry of
 * length 0 ends the list. */
#define VX_NAME_PREFIXES 8
#define VX_NAME_PREFIX_MAX 7

struct vx_name_prefix {
  __u8 len;
  char text[VX_NAME_PREFIX_MAX];
};

/* flags */
#define VX_EXEC_ARGS_UNREAD 1u /* the arguments could not be read */

struct vx_exec_record {
  __u64 boot_ns;        /* CLOCK_BOOTTIME when the program ran */
  __u64 start_boottime; /* the process's start, ns after boot */
  __u64 exe_dev;        /* the new image's executable: kernel device number */
  __u64 exe_ino;
  __u64 cwd_dev; /* working directory */
  __u64 cwd_ino;
  __u64 root_dev; /* root directory */
  __u64 root_ino;
  __u32 pid; /* thread group id */
  __u32 uid; /* real and effective user, as the initial namespace sees them */
  __u32 euid;
  __u32 mnt_ns;     /* mount namespace inode number */
  __u32 args_len;   /* bytes of args[] that follow */
  __u32 args_total; /* length of the whole argument area */
  __u32 flags;
  __u32 pad;
  char args[VX_EXEC_ARGS_MAX]; /* NUL-separated, as in /proc/PID/cmdline */
};

#endif
