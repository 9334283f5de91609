// Runs a program under the hardening of a systemd unit file, as far as a
// process can impose it on itself without systemd, so that the whole-daemon
// tests run the daemon as the installed unit would:
//
//   vx_hardened_exec UNIT_FILE -- PROGRAM [ARGS...]
//
// Applied: UMask=; ProtectHostname= (a UTS namespace, sethostname refused);
// ProtectKernelModules=, ProtectKernelLogs=, ProtectClock= (capabilities
// dropped from the bounding set, their system calls refused, their paths
// emptied in the caller's mount namespace); RestrictRealtime=,
// LockPersonality=, SystemCallArchitectures=native, SystemCallFilter=~...,
// SystemCallErrorNumber=, RestrictAddressFamilies= (one seccomp filter).
// Left to systemd, and never applied here: the service's life (Restart=, ...)
// and its resource limits (CPUQuota=, MemoryMax=), and the device rule that
// ProtectClock= implies on some systemd versions. Any other key of [Service]
// is an error, so that the unit cannot gain an option the tests do not run under.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <linux/capability.h>

namespace {

// Every failed step ends here with status 2, so PROGRAM is not started with only part of the
// hardening.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "vx_hardened_exec: %s\n", why.c_str());
  std::exit(2);
}

// Splits at whitespace. Runs of blanks give no empty words, which is why Read may look at w[0]
// unchecked.
std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Any other text counts as no, an empty value included.
bool Yes(const std::string& v) { return v == "yes" || v == "true" || v == "1" || v == "on"; }

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
// The system calls of the groups the unit names that exist on x86-64.
const std::map<std::string, int>& SyscallNumbers() {
  // Seccomp skips a denied name that has no entry here, so a call that exists on x86-64 gets a
  // rule only once its number is listed.
  static const std::map<std::string, int> numbers = {
      {"kexec_file_load", SYS_kexec_file_load},
      {"kexec_load", SYS_kexec_load},
      {"reboot", SYS_reboot},
      {"swapoff", SYS_swapoff},
      {"swapon", SYS_swapon},
      {"ioperm", SYS_ioperm},
      {"iopl", SYS_iopl},
      {"modify_ldt", SYS_modify_ldt},
      {"_sysctl", SYS__sysctl},
      {"afs_syscall", SYS_afs_syscall},
      {"create_module", SYS_create_module},
      {"get_kernel_syms", SYS_get_kernel_syms},
      {"getpmsg", SYS_getpmsg},
      {"putpmsg", SYS_putpmsg},
      {"query_module", SYS_query_module},
      {"security", SYS_security},
      {"sysfs", SYS_sysfs},
      {"tuxcall", SYS_tuxcall},
      {"uselib", SYS_uselib},
      {"ustat", SYS_ustat},
      {"vserver", SYS_vserver},
      {"adjtimex", SYS_adjtimex},
      {"clock_adjtime", SYS_clock_adjtime},
      {"clock_settime", SYS_clock_settime},
      {"settimeofday", SYS_settimeofday},
      {"delete_module", SYS_delete_module},
      {"finit_module", SYS_finit_module},
      {"init_module", SYS_init_module},
      {"syslog", SYS_syslog},
      {"sethostname", SYS_sethostname},
      {"setdomainname", SYS_setdomainname},
  };
  return numbers;
}
#endif

// The groups as systemd defines them (systemd-analyze syscall-filter).
const std::map<std::string, std::vector<std::string>>& Groups() {
  // Keys carry the "@" as the unit writes it. Names of other architectures, such as vm86, may
  // stay: Seccomp finds no number for them. Read also takes "@module" and "@clock" from here with
  // at(), which throws if the key is gone.
  static const std::map<std::string, std::vector<std::string>> groups = {
      {"@reboot", {"kexec_file_load", "kexec_load", "reboot"}},
      {"@swap", {"swapoff", "swapon"}},
      {"@raw-io",
       {"ioperm", "iopl", "pciconfig_iobase", "pciconfig_read", "pciconfig_write", "s390_pci_mmio_read",
        "s390_pci_mmio_write"}},
      {"@cpu-emulation", {"modify_ldt", "subpage_prot", "switch_endian", "vm86", "vm86old"}},
      {"@obsolete", {"_sysctl", "afs_syscall",  "bdflush",  "break",    "create_module", "ftime",  "get_kernel_syms",
                     "getpmsg", "gtty",         "idle",     "lock",     "mpx",           "prof",   "profil",
                     "putpmsg", "query_module", "security", "sgetmask", "ssetmask",      "stime",  "stty",
                     "sysfs",   "tuxcall",      "ulimit",   "uselib",   "ustat",         "vserver"}},
      {"@clock", {"adjtimex", "clock_adjtime", "clock_adjtime64", "clock_settime", "clock_settime64", "settimeofday"}},
      {"@module", {"delete_module", "finit_module", "init_module"}},
  };
  return groups;
}

// Filled by Read and applied by main. The defaults stand for a unit that asks for nothing.
struct Hardening {
  // -1 means no UMask= was given, and the inherited mask stays.
  int umask = -1;
  bool uts = false;
  std::set<int> dropCaps;
  std::vector<std::string> emptied;
  std::set<std::string> denied;  // system call names
  bool nativeOnly = false;
  bool lockPersonality = false;
  bool noRealtime = false;
  std::set<int> families;  // empty: any
  int errnoValue = EPERM;
  // Whether any of the settings above needs a filter; worked out at the end of Read.
  bool seccomp = false;
};

// Collects the settings of [Service] without applying any. Repeated deny lists and families add up
// in their sets, while for a plain value such as UMask= the last line wins.
Hardening Read(const std::string& unit) {
  std::ifstream in(unit);
  if (!in) Die("cannot read " + unit);
  Hardening h;
  const std::set<std::string> systemdOnly = {
      "Type",       "EnvironmentFile", "ExecStart", "User",     "Restart", "RestartSec", "RestartPreventExitStatus",
      "KillSignal", "TimeoutStopSec",  "CPUQuota",  "MemoryMax"};
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so a value may itself contain one.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (systemdOnly.contains(key)) continue;
    if (key == "UMask") {
      // Base 8, as masks are written: "0027" becomes 23, which is 027.
      h.umask = static_cast<int>(std::strtol(value.c_str(), nullptr, 8));
    } else if (key == "ProtectHostname") {
      if (Yes(value)) {
        h.uts = true;
        h.denied.insert({"sethostname", "setdomainname"});
      }
    } else if (key == "ProtectKernelModules") {
      if (Yes(value)) {
        h.dropCaps.insert(CAP_SYS_MODULE);
        // Where /lib is a link to /usr/lib, both names reach one directory, and Empty mounts over
        // it twice.
        h.emptied.insert(h.emptied.end(), {"/usr/lib/modules", "/lib/modules"});
        for (const auto& s : Groups().at("@module")) h.denied.insert(s);
      }
    } else if (key == "ProtectKernelLogs") {
      if (Yes(value)) {
        h.dropCaps.insert(CAP_SYSLOG);
        h.emptied.insert(h.emptied.end(), {"/proc/kmsg", "/dev/kmsg"});
        h.denied.insert("syslog");
      }
    } else if (key == "ProtectClock") {
      if (Yes(value)) {
        h.dropCaps.insert({CAP_SYS_TIME, CAP_WAKE_ALARM});
        for (const auto& s : Groups().at("@clock")) h.denied.insert(s);
      }
    } else if (key == "RestrictRealtime") {
      h.noRealtime = Yes(value);
    } else if (key == "LockPersonality") {
      h.lockPersonality = Yes(value);
    } else if (key == "SystemCallArchitectures") {
      if (value != "native") Die("SystemCallArchitectures=" + value + " is not applied by this program");
      h.nativeOnly = true;
    } else if (key == "SystemCallErrorNumber") {
      if (value != "EPERM") Die("SystemCallErrorNumber=" + value + " is not applied by this program");
      h.errnoValue = EPERM;
    } else if (key == "SystemCallFilter") {
      // Without the "~" the list would name the calls to allow, which the filter built in Seccomp
      // cannot express.
      if (value.empty() || value[0] != '~') Die("only a deny list (SystemCallFilter=~...) is applied");
      for (const auto& w : Words(value.substr(1))) {
        if (w[0] == '@') {
          auto g = Groups().find(w);
          if (g == Groups().end()) Die("system call group " + w + " is not known here");
          for (const auto& s : g->second) h.denied.insert(s);
        } else {
          h.denied.insert(w);
        }
      }
    } else if (key == "RestrictAddressFamilies") {
      const std::map<std::string, int> names = {
          {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}};
      // A "~" list ends in the error below, since "~AF_INET" is no known name. An empty value adds
      // nothing, and an empty set means any family.
      for (const auto& w : Words(value)) {
        auto f = names.find(w);
        if (f == names.end()) Die("address family " + w + " is not known here");
        h.families.insert(f->second);
      }
    } else {
      Die(key + "= is neither applied by this program nor known as left to systemd");
    }
  }
  h.seccomp = !h.denied.empty() || h.nativeOnly || h.lockPersonality || h.noRealtime || !h.families.empty();
  return h;
}

// Hides what is at path by mounting over it. A path that does not exist is skipped, and so is a
// link, as mount() would follow it to its target.
void Empty(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "mode=000") != 0) {
      Die("cannot empty " + path + ": " + std::strerror(errno));
    }
    return;
  }
  // A file: an empty one of mode 000 bound over it.
  static const std::string blank = [] {
    // An array and not a literal, because mkstemp writes the chosen name into it. The initializer
    // runs once, for the first file to be hidden; later files are covered by the same blank one.
    char tmpl[] = "/run/vx-hardened-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) Die(std::string("cannot create an empty file: ") + std::strerror(errno));
    ::fchmod(fd, 0);
    ::close(fd);
    return std::string(tmpl);
  }();
  if (::mount(blank.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Die("cannot empty " + path + ": " + std::strerror(errno));
  }
}

// Builds one BPF program and installs it on this process. The order is architecture, x32 range,
// denied numbers, argument tests, then allow. Jump offsets count the instructions to skip after
// the jump itself, so adding or removing an instruction inside a block means recounting that
// block's jumps.
void Seccomp(const Hardening& h) {
#if defined(__x86_64__)
  std::vector<sock_filter> f;
  const auto ret = [&](unsigned value) { f.push_back(BPF_STMT(BPF_RET | BPF_K, value)); };
  // The low 16 bits carry the errno the caller sees: EPERM is 1, so the value is 0x00050001.
  const unsigned deny = SECCOMP_RET_ERRNO | (static_cast<unsigned>(h.errnoValue) & SECCOMP_RET_DATA);
  // Arguments are 64 bits wide, but BPF loads 32. On little-endian x86-64 these offsets give the
  // low half.
  const unsigned arg0 = offsetof(seccomp_data, args[0]), arg1 = offsetof(seccomp_data, args[1]);
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  if (h.nativeOnly) {
    // A match skips the one return below; any other architecture falls into it.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
    ret(deny);
  }
  // The number stays in the accumulator through all the comparisons that follow, until an argument
  // is loaded over it.
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  if (h.nativeOnly) {  // the x32 calls share the architecture
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    ret(deny);
  }
  for (const auto& name : h.denied) {
    auto n = SyscallNumbers().find(name);
    if (n == SyscallNumbers().end()) continue;  // not a system call of this architecture
    // No match skips the return, so each denied call costs two instructions.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(n->second), 0, 1));
    ret(deny);
  }
  // Each argument test below ends in a return, so the number need not be reloaded.
  if (!h.families.empty()) {
    // socket(family, ...): only the listed families.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, static_cast<unsigned char>(h.families.size() + 3)));
    // For any other call the jump above skips this load, one comparison per family and the two
    // returns: with three families, 3 + 3 = 6.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0));
    unsigned left = static_cast<unsigned>(h.families.size());
    for (int family : h.families) {
      // A match must land on the final allow, past the comparisons left and the refusal. With
      // three families the offsets are 3, 2 and 1.
      f.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(family), static_cast<unsigned char>(left), 0));
      --left;
    }
    // An unlisted family fails as if the kernel did not support it, and not with errnoValue.
    ret(SECCOMP_RET_ERRNO | EAFNOSUPPORT);
    ret(SECCOMP_RET_ALLOW);
  }
  if (h.lockPersonality) {
    // personality(): only asking, or the Linux personality it has.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_personality, 0, 5));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0));
    // 0xffffffff asks for the current personality without changing it. It skips the next
    // comparison and the refusal; PER_LINUX below skips only the refusal.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 2, 0));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PER_LINUX, 1, 0));
    ret(deny);
    ret(SECCOMP_RET_ALLOW);
  }
  if (h.noRealtime) {
    // sched_setscheduler(pid, policy, ...): no real-time policy.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setscheduler, 0, 6));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg1));
    // The flag may be combined with a policy, so it is masked out first: 0x40000001 becomes 1 and
    // is still refused as SCHED_FIFO.
    f.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~0x40000000u));  // SCHED_RESET_ON_FORK
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 2, 0));       // SCHED_FIFO
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 1, 0));       // SCHED_RR
    ret(SECCOMP_RET_ALLOW);
    ret(deny);
  }
  // Reached by each call that no block above has decided.
  ret(SECCOMP_RET_ALLOW);
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  // Root keeps CAP_SYS_ADMIN, as under the unit: no "no new privileges".
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    Die(std::string("seccomp: ") + std::strerror(errno));
  }
#else
  (void)h;
  Die("the system call filter is written for x86-64 only");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--") Die("usage: vx_hardened_exec UNIT_FILE -- PROGRAM [ARGS...]");
  // The whole unit is read first, so an unknown key stops the run before anything is mounted or
  // dropped.
  const Hardening h = Read(argv[1]);
  if (h.umask >= 0) ::umask(static_cast<mode_t>(h.umask));
  if (h.uts && ::unshare(CLONE_NEWUTS) != 0) Die(std::string("unshare(CLONE_NEWUTS): ") + std::strerror(errno));
  for (const auto& p : h.emptied) Empty(p);
  // The bounding set limits what the exec below can grant. This process keeps the capabilities it
  // already holds until then.
  for (int cap : h.dropCaps) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) Die(std::string("PR_CAPBSET_DROP: ") + std::strerror(errno));
  }
  // Last, because the filter binds this process at once and survives the exec; the steps above run
  // without it.
  if (h.seccomp) Seccomp(h);
  ::execvp(argv[3], argv + 3);
  // execvp returns only when it fails.
  Die(std::string("exec ") + argv[3] + ": " + std::strerror(errno));
}
