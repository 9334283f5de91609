// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/* Interpreter starts, seen right after the kernel has loaded the new image:
 * the arguments are read from that image's own memory, where the kernel has
 * just copied them and the program has not run yet. Only executables of the
 * interpreter map, or named like an interpreter, are reported; every other
 * exec costs two lookups. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "exec_record.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* The reader is woken once this much is waiting; below it, it polls. */
const volatile __u64 vx_wake_bytes = 1 << 20;

/* Set by the daemon while the program runs. */
struct vx_name_prefix vx_name_prefixes[VX_NAME_PREFIXES] = {};
/* The reader has seen nothing for a while and sleeps: the next record wakes
 * it at once, instead of at its next poll. */
__u32 vx_reader_asleep = 0;

/* Read by the daemon. */
__u64 vx_reported = 0;
__u64 vx_lost = 0;

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4 << 20);
} vx_events SEC(".maps");

/* Inode numbers of interpreter executables. The daemon compares the device
 * itself: file systems disagree on what device a file is on (btrfs
 * subvolumes, overlays), the inode number they agree on. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u64);
  __type(value, __u8);
} vx_interpreters SEC(".maps");

/* A record is built here, then copied into the ring at its own length. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct vx_exec_record);
} vx_scratch SEC(".maps");

/* The name (its first bytes, NUL-padded) starts with one of the prefixes. */
static __always_inline int interpreter_name(const unsigned char *n) {
#pragma unroll
  for (int i = 0; i < VX_NAME_PREFIXES; i++) {
    const struct vx_name_prefix *p = &vx_name_prefixes[i];
    __u8 len = p->len;
    if (len == 0) return 0;
    int same = 1;
#pragma unroll
    for (int k = 0; k < VX_NAME_PREFIX_MAX; k++) {
      if (k < len && n[k] != (unsigned char)p->text[k]) same = 0;
    }
    if (same) return 1;
  }
  return 0;
}

/* Whether an executable of inode `ino` whose file name is at `name_ptr` is
 * an interpreter. */
static __always_inline int interpreter(__u64 ino, const unsigned char *name_ptr) {
  if (bpf_map_lookup_elem(&vx_interpreters, &ino)) return 1;
  unsigned char name[8] = {};
  bpf_probe_read_kernel_str(name, sizeof(name), name_ptr);
  return interpreter_name(name);
}

/* The record of an interpreter's start: rare, so every field is read with
 * the probing reads that work on any hook. */
static __always_inline int report(struct task_struct *task, struct mm_struct *mm, struct file *exe, __u64 ino) {
  __u32 zero = 0;
  struct vx_exec_record *r = bpf_map_lookup_elem(&vx_scratch, &zero);
  if (!r) return 0;
  r->boot_ns = bpf_ktime_get_boot_ns();
  r->start_boottime = BPF_CORE_READ(task, start_boottime);
  r->exe_dev = BPF_CORE_READ(exe, f_inode, i_sb, s_dev);
  r->exe_ino = ino;
  struct fs_struct *fs = BPF_CORE_READ(task, fs);
  r->cwd_dev = BPF_CORE_READ(fs, pwd.dentry, d_sb, s_dev);
  r->cwd_ino = BPF_CORE_READ(fs, pwd.dentry, d_inode, i_ino);
  r->root_dev = BPF_CORE_READ(fs, root.dentry, d_sb, s_dev);
  r->root_ino = BPF_CORE_READ(fs, root.dentry, d_inode, i_ino);
  r->pid = BPF_CORE_READ(task, tgid);
  r->uid = BPF_CORE_READ(task, real_cred, uid.val);
  r->euid = BPF_CORE_READ(task, real_cred, euid.val);
  r->mnt_ns = BPF_CORE_READ(task, nsproxy, mnt_ns, ns.inum);
  r->flags = 0;

  unsigned long start = BPF_CORE_READ(mm, arg_start);
  unsigned long end = BPF_CORE_READ(mm, arg_end);
  __u64 total = end > start ? end - start : 0;
  __u64 len = total;
  if (len > VX_EXEC_ARGS_MAX) len = VX_EXEC_ARGS_MAX;
  r->args_total = total > 0xffffffffu ? 0xffffffffu : (__u32)total;
  if (bpf_probe_read_user(r->args, len, (const void *)start) != 0) {
    len = 0;
    r->flags |= VX_EXEC_ARGS_UNREAD;
  }
  r->args_len = len;

  __u64 wake = vx_reader_asleep || bpf_ringbuf_query(&vx_events, BPF_RB_AVAIL_DATA) >= vx_wake_bytes
                   ? BPF_RB_FORCE_WAKEUP
                   : BPF_RB_NO_WAKEUP;
  if (bpf_ringbuf_output(&vx_events, r, offsetof(struct vx_exec_record, args) + len, wake) != 0) {
    __sync_fetch_and_add(&vx_lost, 1);
  } else {
    __sync_fetch_and_add(&vx_reported, 1);
  }
  return 0;
}

/* Hooks without typed arguments: the current task, read by probing. */
static __always_inline int on_exec_probing(void) {
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct mm_struct *mm = BPF_CORE_READ(task, mm);
  if (!mm) return 0;
  struct file *exe = BPF_CORE_READ(mm, exe_file);
  if (!exe) return 0;
  __u64 ino = BPF_CORE_READ(exe, f_inode, i_ino);
  if (!interpreter(ino, BPF_CORE_READ(exe, f_path.dentry, d_name.name))) return 0;
  return report(task, mm, exe, ino);
}

/* The same program on three hooks; the daemon loads the first one the
 * kernel accepts. The typed one needs BTF for tracing programs and reads the
 * task directly, which keeps the cost of every other exec to a few loads;
 * the plain tracepoint needs a mounted tracefs. */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(vx_exec_btf, struct task_struct *task) {
  struct mm_struct *mm = task->mm;
  if (!mm) return 0;
  struct file *exe = mm->exe_file;
  if (!exe) return 0;
  __u64 ino = exe->f_inode->i_ino;
  if (!interpreter(ino, exe->f_path.dentry->d_name.name)) return 0;
  return report(task, mm, exe, ino);
}

SEC("raw_tp/sched_process_exec")
int vx_exec_raw(void *ctx) { return on_exec_probing(); }

SEC("tp/sched/sched_process_exec")
int vx_exec_tp(void *ctx) { return on_exec_probing(); }
