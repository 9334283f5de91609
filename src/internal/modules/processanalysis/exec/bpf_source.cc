/*
 * Loads a kernel program that reports interpreter starts and runs a thread that hands them to the
 * sink. Start probes for ring buffer support, tries the configured hooks in order until one loads,
 * then launches ReaderLoop. Each record goes through OnRecord to Deliver, which decodes it, reads
 * the working directory and calls the sink. The reader uses the skeleton and ring without a lock,
 * so Stop must join it before Unload frees them; mapMu_ covers updates of the interpreter list and
 * the queries from other threads. Without VX_HAVE_EBPF, Start just returns an error.
 */
#include "internal/modules/processanalysis/exec/bpf_source.h"

#include <linux/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <utility>

#include <fmt/ranges.h>
#include <glog/logging.h>

#include "internal/modules/processanalysis/exec/bpf_record.h"
#include "internal/modules/processanalysis/exec/proc_reads.h"
#include "internal/modules/processanalysis/scan/interpreter_registry.h"

#ifdef VX_HAVE_EBPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "internal/modules/processanalysis/exec/bpf/exec_record.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "pkg/util/thread_annotations.h"
#include "vx_exec.skel.h"
#pragma GCC diagnostic pop
#endif

namespace vx::processanalysis {

#ifdef VX_HAVE_EBPF

namespace {

// An index into this array is the hook number used by Load, ProgramOf and hook_, so its order must
// match the switch in ProgramOf.
constexpr std::string_view kHooks[] = {"tp_btf", "raw_tp", "tp"};

// libbpf's own messages: kept while a load is tried (the last one tells why
// it failed), otherwise logged at -v 2.
Mutex gLibbpfMu;
// Points into the live LibbpfCapture, or is null when no load is being tried.
std::string* gCapture GUARDED_BY(gLibbpfMu) = nullptr;

int LibbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n <= 0) return 0;
  // vsnprintf returns the length it wanted, not what it wrote: a 1500-byte message gives n = 1500
  // but leaves 1023 characters in the buffer.
  std::string_view text(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  MutexLock lock(gLibbpfMu);
  if (gCapture != nullptr) {
    *gCapture = std::string(text);
  } else {
    VLOG(2) << "libbpf: " << text;
  }
  return 0;
}

// Keeps libbpf's last message of one load attempt.
class LibbpfCapture {
 public:
  LibbpfCapture() {
    static std::once_flag once;
    std::call_once(once, [] { libbpf_set_print(LibbpfPrint); });
    MutexLock g(gLibbpfMu);
    gCapture = &last_;
  }
  ~LibbpfCapture() {
    MutexLock g(gLibbpfMu);
    gCapture = nullptr;
  }
  LibbpfCapture(const LibbpfCapture&) = delete;
  LibbpfCapture& operator=(const LibbpfCapture&) = delete;
  [[nodiscard]] std::string Last() const {
    MutexLock g(gLibbpfMu);
    return last_;
  }

 private:
  static inline Mutex loadMu_;  // one load at a time owns the capture
  // Declared before last_, so it is locked before the constructor body sets gCapture and released
  // after the destructor body has cleared it. Two captures therefore cannot overwrite each other's
  // pointer.
  MutexLock lock_{loadMu_};
  std::string last_ GUARDED_BY(gLibbpfMu);
};

// Callers pass a negated errno. The error text works with either sign, but the capability hint is
// added only for the negative values.
std::string Why(int err, const std::string& libbpf) {
  std::string why = ErrnoText(err < 0 ? -err : err);
  if (err == -EPERM || err == -EACCES) {
    why += " (loading kernel programs needs CAP_BPF and CAP_PERFMON, or CAP_SYS_ADMIN)";
  }
  if (!libbpf.empty()) why += "; libbpf: " + libbpf;
  return why;
}

bpf_program* ProgramOf(vx_exec* skel, int hook) {
  switch (hook) {
    case 0: return skel->progs.vx_exec_btf;
    case 1: return skel->progs.vx_exec_raw;
    default: return skel->progs.vx_exec_tp;
  }
}

}  // namespace

BpfExecSource::BpfExecSource(Options options) : options_(std::move(options)) {}

BpfExecSource::~BpfExecSource() { Stop(); }

Status BpfExecSource::Start(ExecSink sink, std::shared_ptr<const InterpreterSet> interpreters) {
  Stop();
  struct stat st{};
  if (::stat(options_.btfPath.c_str(), &st) != 0) {
    return Fail("the kernel has no BTF type information ({}: {})", options_.btfPath, ErrnoText(errno));
  }
  {
    // A ring buffer of one page tells what the kernel allows before the
    // program is tried: no permission, or no ring buffer at all.
    LibbpfCapture capture;
    // The enclosing block must end before Load is called: Load makes its own LibbpfCapture, which
    // takes the same load mutex again on this thread.
    const int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, nullptr, 0, 0, 4096, nullptr);
    if (fd < 0) {
      const int err = errno;
      if (err == EINVAL) return Fail("the kernel has no BPF ring buffer (Linux 5.8 or later has one)");
      return Fail("creating a BPF ring buffer: {}", Why(-err, capture.Last()));
    }
    ::close(fd);
  }
  // Stored before the reader thread is created, which lets that thread use the sink without a
  // lock.
  sink_ = std::move(sink);
  std::vector<std::string> refused;
  bool loaded = false;
  for (const auto& name : options_.hooks) {
    const auto* it = std::find(std::begin(kHooks), std::end(kHooks), name);
    // A name that is not in kHooks is skipped silently; if no name is known, the error below says
    // there was no hook to try.
    if (it == std::end(kHooks)) continue;
    auto s = Load(static_cast<int>(it - std::begin(kHooks)), *interpreters);
    if (s) {
      loaded = true;
      break;
    }
    refused.push_back(fmt::format("{}: {}", name, s.error()));
  }
  if (!loaded)
    return Fail("{}", refused.empty() ? std::string("no hook to try") : fmt::format("{}", fmt::join(refused, "; ")));
  // The Stop call at the top left this true, and the reader would end at once if it were not
  // cleared before the thread starts.
  stop_ = false;
  {
    MutexLock lock(failMu_);
    failure_.reset();
  }
  reader_ = std::thread([this] { ReaderLoop(); });
  return Ok();
}

// Works on local handles and stores them in the members only once every step has succeeded. A
// failed attempt frees what it made, so Start can go straight on to the next hook.
Status BpfExecSource::Load(int hook, const InterpreterSet& interpreters) {
  LibbpfCapture capture;
  vx_exec* skel = vx_exec__open();
  if (skel == nullptr) return Fail("open: {}", Why(-errno, capture.Last()));
  auto fail = [&](const char* step, int err) {
    // The message is built before the skeleton is destroyed, so that anything libbpf prints during
    // the cleanup cannot replace the reason for the failure.
    const std::string why = Why(err, capture.Last());
    vx_exec__destroy(skel);
    return Fail("{}: {}", step, why);
  };
  // Only the chosen program is loaded; otherwise a hook that this kernel rejects would make the
  // load of the whole skeleton fail.
  for (int h = 0; h < static_cast<int>(std::size(kHooks)); ++h) {
    (void)bpf_program__set_autoload(ProgramOf(skel, h), h == hook);
  }
  // The ring size, the read-only data and the autoload choices must be set between open and load,
  // because the kernel fixes them when the maps and programs are created.
  if (int err = bpf_map__set_max_entries(skel->maps.vx_events, options_.ringBytes); err != 0) {
    return fail("ring size", err);
  }
  // With the default ring of 4 MiB this is 1 MiB, the quarter at which the reader is woken early.
  skel->rodata->vx_wake_bytes = options_.ringBytes / 4;
  // Written before the load so that the names are already present when the program first runs.
  // ApplyInterpreters writes them again below, but finds the entries unchanged.
  WriteNames(skel, interpreters);
  if (int err = vx_exec__load(skel); err != 0) return fail("load", err);
  bpf_link* link = bpf_program__attach(ProgramOf(skel, hook));
  if (link == nullptr) return fail("attach", -errno);
  ring_buffer* ring = ring_buffer__new(bpf_map__fd(skel->maps.vx_events), &BpfExecSource::OnRecord, this, nullptr);
  if (ring == nullptr) {
    const int err = -errno;
    bpf_link__destroy(link);
    return fail("ring buffer", err);
  }
  MutexLock lock(mapMu_);
  skel_ = skel;
  link_ = link;
  ring_ = ring;
  hook_ = hook;
  // The new skeleton has a new, empty map, so inodes remembered from an earlier load must not
  // count as present.
  mapped_.clear();
  ApplyInterpreters(interpreters);
  return Ok();
}

// Brings the kernel map to the wanted set by changing only the difference: with 10 and 11 mapped
// and 11 and 12 wanted, it deletes 10 and adds 12, and 11 never drops out. Keys are inode numbers
// without a device, so files on different filesystems can share an entry.
void BpfExecSource::ApplyInterpreters(const InterpreterSet& interpreters) {
  if (skel_ == nullptr) return;
  std::set<uint64_t> wanted;
  for (const auto& f : interpreters.Files()) wanted.insert(static_cast<uint64_t>(f.ino));
  const int fd = bpf_map__fd(skel_->maps.vx_interpreters);
  for (auto it = mapped_.begin(); it != mapped_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    const uint64_t key = *it;
    (void)bpf_map_delete_elem(fd, &key);
    it = mapped_.erase(it);
  }
  for (uint64_t key : wanted) {
    if (mapped_.contains(key)) continue;
    const __u8 one = 1;
    // An inode enters mapped_ only if the kernel took it, so a failed insert is tried again at the
    // next update.
    if (bpf_map_update_elem(fd, &key, &one, BPF_ANY) == 0) mapped_.insert(key);
  }
  WriteNames(skel_, interpreters);
}

void BpfExecSource::WriteNames(vx_exec* skel, const InterpreterSet& interpreters) const {
  static_assert(VX_NAME_PREFIXES == kMaxKernelPrefixes && VX_NAME_PREFIX_MAX == kMaxKernelPrefixBytes);
  std::vector<std::string_view> names;
  if (options_.matchNames) names = ExecNamePrefixes(interpreters.Python());
  // The program reads the list while it is written: each entry's text is in
  // place before its length says it is there, and unchanged entries are not
  // touched, so a family switched on or off is added or dropped at the end.
  for (size_t i = 0; i < VX_NAME_PREFIXES; ++i) {
    vx_name_prefix& slot = skel->bss->vx_name_prefixes[i];
    // Names longer than a slot are cut to the prefix that fits, and slots past the end of the list
    // get an empty text, which clears names no longer wanted.
    const std::string_view want = i < names.size() ? names[i].substr(0, VX_NAME_PREFIX_MAX) : std::string_view();
    if (slot.len == want.size() && std::string_view(slot.text, slot.len) == want) continue;
    __atomic_store_n(&slot.len, 0, __ATOMIC_RELEASE);
    std::fill(std::begin(slot.text), std::end(slot.text), '\0');
    std::copy(want.begin(), want.end(), slot.text);
    __atomic_store_n(&slot.len, static_cast<__u8>(want.size()), __ATOMIC_RELEASE);
  }
}

void BpfExecSource::SetInterpreters(std::shared_ptr<const InterpreterSet> interpreters) {
  if (!interpreters) return;
  MutexLock lock(mapMu_);
  ApplyInterpreters(*interpreters);
}

// Runs on its own thread until stop_ is set or polling fails. A stop is noticed after the current
// wait, normally within `sleepPoll` at the latest. On failure it stores the reason for Failure and
// ends; the program stays loaded until Stop.
void BpfExecSource::ReaderLoop() {
  using Clock = std::chrono::steady_clock;
  auto lastRecord = Clock::now();
  bool asleep = false;
  auto setAsleep = [this, &asleep](bool value) {
    asleep = value;
    __atomic_store_n(&skel_->bss->vx_reader_asleep, value ? 1u : 0u, __ATOMIC_SEQ_CST);
  };
  while (!stop_) {
    // Awake: the ring is read every poll interval whatever the kernel said,
    // and earlier when a quarter of it is full. Asleep: the next record
    // wakes the reader.
    const auto wait = asleep ? options_.sleepPoll : options_.poll;
    const int n = ring_buffer__poll(ring_, static_cast<int>(wait.count()));
    if (n < 0 && n != -EINTR) {
      MutexLock lock(failMu_);
      failure_ = fmt::format("reading the ring buffer: {}", ErrnoText(-n));
      return;
    }
    // The poll handles records only when the kernel has signalled; this call also takes those
    // written without a wake-up.
    const int m = ring_buffer__consume(ring_);
    const auto now = Clock::now();
    if (n > 0 || m > 0) {
      lastRecord = now;
      if (asleep) setAsleep(false);
    } else if (!asleep && now - lastRecord >= options_.quiet) {
      setAsleep(true);
      // A record written before the program saw the flag would wait for the
      // next look: take it now.
      if (ring_buffer__consume(ring_) > 0) {
        lastRecord = now;
        setAsleep(false);
      }
    }
    const uint64_t lost = __atomic_load_n(&skel_->bss->vx_lost, __ATOMIC_RELAXED);
    // The kernel's count is a running total, so the sink gets the difference: a total of 7 after 5
    // reports 2 more lost.
    const uint64_t before = lostReported_.exchange(lost);
    if (lost > before) {
      lost_ = lost;
      if (sink_.lost) sink_.lost(lost - before);
    }
  }
}

int BpfExecSource::OnRecord(void* self, void* data, size_t size) {
  static_cast<BpfExecSource*>(self)->Deliver(data, size);
  // A negative value would make libbpf stop consuming; malformed records therefore also return 0.
  return 0;
}

void BpfExecSource::Deliver(const void* data, size_t size) {
  static thread_local BootClock clock = BootClock::Now();
  static thread_local auto clockRead = std::chrono::steady_clock::now();
  // Refreshed after more than a second, so that a change of the wall clock soon shows in the event
  // times without reading the clocks for every record.
  if (std::chrono::steady_clock::now() - clockRead > std::chrono::seconds(1)) {
    clock = BootClock::Now();
    clockRead = std::chrono::steady_clock::now();
  }
  uint64_t cwdIno = 0;
  auto event = DecodeBpfRecord(std::span(static_cast<const std::byte*>(data), size), clock, &cwdIno);
  if (!event) {
    ++malformed_;
    VLOG(2) << "Error: exec record: " << event.error();
    return;
  }
  // Read now, while the process is young: it may change directory later.
  event->cwd = ReadStartCwd(options_.procRoot, event->id.pid, static_cast<ino_t>(cwdIno));
  ++seen_;
  if (sink_.event) sink_.event(std::move(*event));
}

// Also called by Start and the destructor. Before a first Start there is no thread to join and
// Unload finds only null pointers, so the call changes nothing that matters.
void BpfExecSource::Stop() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  Unload();
}

void BpfExecSource::Unload() {
  MutexLock lock(mapMu_);
  if (ring_ != nullptr) ring_buffer__free(ring_);
  if (link_ != nullptr) bpf_link__destroy(link_);
  // Destroyed last, because the skeleton owns the map the ring reads and the program the link
  // attaches.
  if (skel_ != nullptr) vx_exec__destroy(skel_);
  ring_ = nullptr;
  link_ = nullptr;
  skel_ = nullptr;
  hook_ = -1;
  mapped_.clear();
}

std::string BpfExecSource::Hook() const {
  MutexLock lock(mapMu_);
  return hook_ < 0 ? std::string() : std::string(kHooks[hook_]);
}

uint32_t BpfExecSource::ProgramId() const {
  MutexLock lock(mapMu_);
  if (skel_ == nullptr || hook_ < 0) return 0;
  bpf_prog_info info{};
  __u32 len = sizeof info;
  // A failed query gives 0, the same answer as when no program is loaded.
  if (bpf_obj_get_info_by_fd(bpf_program__fd(ProgramOf(skel_, hook_)), &info, &len) != 0) return 0;
  return info.id;
}

#else  // !VX_HAVE_EBPF

BpfExecSource::BpfExecSource(Options options) : options_(std::move(options)) {}
BpfExecSource::~BpfExecSource() = default;
Status BpfExecSource::Start(ExecSink, std::shared_ptr<const InterpreterSet>) {
  return Fail("this build has no eBPF exec source");
}
void BpfExecSource::Stop() {}
void BpfExecSource::SetInterpreters(std::shared_ptr<const InterpreterSet>) {}
std::string BpfExecSource::Hook() const { return ""; }
uint32_t BpfExecSource::ProgramId() const { return 0; }

#endif

std::optional<std::string> BpfExecSource::Failure() const {
  MutexLock lock(failMu_);
  return failure_;
}

// Each counter is atomic, but the three are read one after another and may not belong to the same
// instant.
ExecSourceCounters BpfExecSource::Counters() const { return {seen_.load(), lost_.load(), gone_.load()}; }

}  // namespace vx::processanalysis
