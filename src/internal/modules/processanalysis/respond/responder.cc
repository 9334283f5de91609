/*
 * Carries out what was decided about a group: it kills processes, has signatures made from files,
 * and opens the program a piece of running code starts. Kills, their incidents and most signature
 * requests pass through Carry, which acts or, in report-only mode, logs and counts each action
 * once. Kills go through process handles taken when the processes were found, so a reused PID is
 * not hit. Files are held by descriptor and copied to a private directory before signing, since
 * their owner can change them at any moment. Signature jobs run on the calling thread or, if a
 * queue is set, later on it, so they carry their own copy and incident.
 */
#include "internal/modules/processanalysis/respond/responder.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <random>
#include <vector>

#include <glog/logging.h>
#include <openssl/evp.h>

#include "internal/modules/processanalysis/decide/decision.h"
#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/scan/file_users.h"
#include "pkg/filesystem/path.h"
#include "pkg/util/write_all.h"

namespace vx::processanalysis {
namespace {

bool IsValidatingProcess(const ProcessInfo& p) { return p.RuleType == kRuleTypeValidating; }

// A short extension of `name` worth keeping on a copy (the tool may look at it).
std::string Extension(const std::string& name) {
  const std::string base = BaseName(name);
  const size_t dot = base.rfind('.');
  // The limit of 9 includes the dot, so at most eight characters follow it. "run.sh" gives ".sh"
  // and "a.tar.gz" gives ".gz", while ".bashrc" gives nothing because its dot comes first.
  if (dot == std::string::npos || dot == 0 || base.size() - dot > 9) return "";
  for (size_t i = dot + 1; i < base.size(); ++i) {
    const char c = base[i];
    // ASCII letters and digits alone pass, so no space, quote or other odd character of a user's
    // file name gets into the path of the copy.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  return base.substr(dot);
}

std::string RandomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  // The subtraction leaves out the terminating null, so the index runs from 0 to 35. A name that
  // happens to exist already is caught by O_EXCL in PrivateCopy.
  for (int i = 0; i < 12; ++i) out.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return out;
}

// A private copy, removed once nothing holds it: after the tool ran, or
// with a request that never runs.
struct RemovedAfter {
  // Keeps a reference to the file functions, so these must outlive each holder, including a job
  // still waiting in the queue.
  RemovedAfter(const HostFiles& f, std::string p) : files(f), path(std::move(p)) {}
  ~RemovedAfter() { (void)files.Remove(path); }
  RemovedAfter(const RemovedAfter&) = delete;
  RemovedAfter& operator=(const RemovedAfter&) = delete;
  const HostFiles& files;
  const std::string path;
};

}  // namespace

// The first candidate that exists settles the result: if it fails a check, the later ones are not
// tried. Nullopt therefore means either refused, which is logged, or that none of the paths
// exists, which is not.
std::optional<StartedProgram> OpenStartedProgram(const GroupProcessInfo& group, const std::vector<std::string>& paths,
                                                 ReportedOnce* logged, const HostFiles& files) {
  std::string path;
  std::string identity;  // of what was refused, where it was reached
  // Captures path and identity by reference, so the message and the once-only key describe the
  // candidate being looked at when it is called.
  auto refuse = [&](std::string_view why) -> std::optional<StartedProgram> {
    // Once per user and program, not on every scan while the code runs on.
    if (logged == nullptr ||
        FirstOrHeldBack(*logged, fmt::format("started program left alone {} {} {}", group.UserName, path, identity),
                        "started_program_left_alone")) {
      LOG(INFO) << fmt::format(
          "Error: started program [{}] is not a regular file of the process's user; it is left alone ({})", path, why);
    }
    return std::nullopt;
  };
  if (paths.empty() || group.ProcessInfos.empty()) return std::nullopt;
  const ProcessEvidence* ev = group.ProcessInfos.front().Evidence.get();
  path = paths.front();
  if (ev == nullptr || !ev->handle) return refuse("the process is not pinned");
  const int64_t uid = ev->handle->identity().uid;
  // Candidates are looked up below the process's own root directory, so a process in a container
  // or chroot gets the file it sees, not one of the same name on the host.
  auto root = ev->handle->OpenEntry("root", O_PATH | O_DIRECTORY);
  if (!root) return refuse(root.error().message());
  for (const auto& candidate : paths) {
    path = candidate;
    // Taken by name once, never through a link at the name, and without
    // opening it: a device or a pipe the code names is never opened by root.
    // What is checked below is what is signed, touched and matched against
    // running processes.
    std::string inRoot = path;
    // A relative path counts from the process's working directory: with /home/u/app, "bin/x"
    // becomes "/home/u/app/bin/x".
    if (!inRoot.starts_with('/')) {
      auto cwd = CwdInRoot(*ev->handle);
      if (!cwd) return refuse(cwd.error().message());
      inRoot = *cwd + "/" + path;
    }
    auto held = OpenInRoot(root->get(), inRoot, O_PATH | O_NOFOLLOW);
    if (!held) {
      // Only a missing name moves on to the next candidate. Any other failure, such as a denied
      // lookup, is a refusal, because the file may well be there.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return refuse(held.error().message());
    }
    StartedProgram p;
    p.path = path;
    if (const int err = files.Stat(held->get(), p.st); err != 0) return refuse(ErrnoText(err));
    identity = fmt::format("{}:{}", p.st.st_dev, p.st.st_ino);
    // System accounts (uid 1000 and below, root among them) never qualify, as for kills.
    if (!S_ISREG(p.st.st_mode)) return refuse("not a regular file");
    if (uid <= 1000 || static_cast<int64_t>(p.st.st_uid) != uid) return refuse("owned by another user");
    // Read through the descriptor that was checked: the same file.
    UniqueFd fd = files.Reopen(held->get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st{};
    // Device and inode are compared together, as an inode number is unique only within one file
    // system.
    if (!fd.valid() || files.Stat(fd.get(), st) != 0 || st.st_dev != p.st.st_dev || st.st_ino != p.st.st_ino) {
      return refuse("changed while being opened");
    }
    // The name of the opened file is used for messages and the copy's extension; path keeps what
    // the code wrote and stands in when no name can be read.
    auto name = NameOfFd(fd.get());
    p.name = name ? *name : path;
    // Shared, so that work done after this call, such as a delayed touch, can keep the descriptor
    // open.
    p.fd = std::make_shared<UniqueFd>(std::move(fd));
    return p;
  }
  return std::nullopt;
}

// The later initializers read options_ and not the parameter, which has been moved from by then. A
// files pointer passed in is kept as a reference and must outlive the responder.
Responder::Responder(CommunicationHandler& handler, ResponderOptions options, ResponseMode mode)
    : handler_(handler),
      options_(std::move(options)),
      reportOnly_(mode.reportOnly),
      counters_(mode.counters ? std::move(mode.counters) : std::make_shared<ModuleCounters>()),
      systemFiles_(std::make_shared<SystemFiles>(options_.systemFiles)),
      files_(options_.files != nullptr ? *options_.files : RealFiles()) {}

bool Responder::MaySign(const std::string& name, const std::string& md5, uint64_t size, int fd) {
  auto why = systemFiles_->WhyNotSign(md5, size, fd);
  if (!why) return true;
  LOG(INFO) << fmt::format("No signature is made of [{}]: {}", name, *why);
  ++counters_->signaturesRefused;
  return false;
}

// Normally returns what act returns. In report-only mode act never runs, and the result says
// whether the line was new: a process found at three scans gives true, false, false and adds one
// to the counter.
bool Responder::Carry(const Would& would, const std::function<bool()>& act, const std::function<void()>& rehearsed) {
  if (!reportOnly_) return act();
  bool said = false;
  // An empty Would marks a follow-up step, such as sending the incident: in report-only mode it is
  // skipped without a word.
  if (!would.line.empty()) {
    said = would.heldBack.empty() ? counters_->reported.First(would.key)
                                  : FirstOrHeldBack(counters_->reported, would.key, would.heldBack);
    if (said) {
      LOG(INFO) << would.line;
      if (would.counter != nullptr) ++*would.counter;
    }
  }
  if (rehearsed) rehearsed();
  return said;
}

size_t Responder::Kill(const GroupProcessInfo& group, const ScriptFile* file) {
  std::vector<KillCandidate> candidates;
  candidates.reserve(group.ProcessInfos.size());
  // Candidates keep the order of ProcessInfos, because target.index is used below to find the
  // process again.
  for (const auto& p : group.ProcessInfos) {
    candidates.push_back(
        {p.Pid, p.Uid, IsValidatingProcess(p), p.Evidence != nullptr && p.Evidence->handle != nullptr});
  }
  std::vector<ProcessInfo> killed;
  for (const KillTarget& target : KillTargets(candidates)) {
    const ProcessInfo& p = group.ProcessInfos[target.index];
    if (target.aim == Aim::StopAtValidating) {
      LOG(INFO) << fmt::format("Skipping process [{}] because it is a validating process", p.Pid);
      // Ends the whole loop, not just this turn: processes after the validating one are spared,
      // while those already killed stay in the incident.
      break;
    }
    if (target.aim == Aim::NotPinned) {
      LOG(INFO) << fmt::format("Process [{}] was not pinned when it was listed; it is not killed", p.Pid);
      continue;
    }
    const ProcessEvidence* ev = p.Evidence.get();
    // Time has passed since the listing, so the process may have exited and its PID may belong to
    // another one.
    if (auto s = ev->handle->Check(); !s) {
      LOG(INFO) << fmt::format("Process [{}] is gone or is no longer the listed process; it is not killed", p.Pid);
      continue;
    }
    // With a file given, belonging to the group is not enough: the process must still be running
    // that very script.
    if (file != nullptr && !RunsScript(*ev->handle, ev->interpreter, *file, !ev->script.aroundProgram)) {
      LOG(INFO) << fmt::format("Process [{}] does not run {}; it is not killed", p.Pid, file->name);
      continue;
    }
    // PID and start time together name one process, so a later process with the same PID is
    // reported anew.
    const auto& id = ev->handle->identity().id;
    const bool counted = Carry(
        {fmt::format("kill {} {}", id.pid, id.startTicks),
         fmt::format("Would kill process [{}] of {} running {}: {}", p.Pid, group.UserName, group.Script, group.Reason),
         &counters_->wouldKill},
        [&] {
          LOG(INFO) << fmt::format("Killing process [{}]", p.Pid);
          if (auto s = ev->handle->Signal(SIGKILL); !s) {
            LOG(INFO) << "Error: Failed to kill process: " << s.error();
            counters_->errors.Record(ErrorKind::kKillFailed,
                                     fmt::format("process [{}] of {} running {}: {}", p.Pid, group.UserName,
                                                 group.Script, s.error().message()));
            // False keeps the process out of killed, and so out of the incident and the returned
            // count.
            return false;
          }
          LOG(INFO) << "Process killed successfully";
          // Who, what and why on one line, for those who search the log by user or rule.
          LOG(INFO) << fmt::format("Killed process [{}] of {} running {} (rule {}): {}", p.Pid, group.UserName,
                                   group.Script, p.RuleName.empty() ? "-" : p.RuleName, group.Reason);
          ++counters_->kills;
          return true;
        });
    if (counted) killed.push_back(p);
  }
  if (killed.empty()) {
    // Said once per group: a process that is not killed is found again at every scan.
    if (FirstOrHeldBack(counters_->reported, fmt::format("not killed {} {}", group.UserName, group.Script),
                        "nothing_killed")) {
      LOG(INFO) << fmt::format("No process of {} was killed; no incident is sent", group.Script);
    }
    return 0;
  }
  // The incident names only what was killed.
  (void)Carry({}, [&] {
    // Works on a copy, since the caller's group must keep its full process list.
    GroupProcessInfo report = group;
    report.ProcessInfos = killed;
    report.Count = static_cast<int64_t>(killed.size());
    handler_.SendIncidentKilled(report);
    return true;
  });
  return killed.size();
}

// On success the caller owns the file at Copy.path and must remove it; each failure after the file
// is created removes it here. An empty md5 means there is no earlier hash to compare with.
Result<Responder::Copy> Responder::PrivateCopy(int fd, const std::string& name, const std::string& md5) {
  if (auto s = EnsurePrivateDirectory(options_.privateDir); !s) return Fail(s.error());
  const std::string path = fmt::format("{}/signing-{}{}", options_.privateDir, RandomPart(), Extension(name));
  // O_EXCL makes the call fail if anything, even a symbolic link, already has this name, and mode
  // 0600 keeps other users out.
  UniqueFd out = files_.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out.valid()) return Fail("create {}: {}", path, ErrnoText(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    (void)files_.Remove(path);
    return Fail("md5 is not available");
  }
  std::vector<char> buf(size_t{64} * 1024);
  off_t offset = 0;
  while (true) {
    // Reads at an explicit offset, so the position of the caller's descriptor plays no part and
    // the copy starts at the first byte.
    const ssize_t n = files_.ReadAt(fd, buf.data(), buf.size(), offset);
    if (n < 0 || (n > 0 && !WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))))) {
      // Saved first, because removing the file can overwrite errno.
      const int err = errno;
      (void)files_.Remove(path);
      return Fail("copying {}: {}", name, ErrnoText(err));
    }
    if (n == 0) break;
    // Hashes the same buffer that was just written, so the digest describes the copy even if the
    // source changes during the loop.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  // Two digits per byte, with a leading zero: 0x0a becomes "0a". The comparison below thus needs
  // md5 as 32 lowercase digits.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  // The owner may write to the file at any time: what is signed must be what
  // was hashed.
  if (!md5.empty() && hex != md5) {
    (void)files_.Remove(path);
    return Fail("{} changed since it was hashed", name);
  }
  // Read back through the same open file, for comparisons in other digests.
  UniqueFd in = files_.Reopen(out.get(), O_RDONLY);
  const int reopenErr = in.valid() ? 0 : errno;
  // The result of closing matters, since some file systems report a failed write only then.
  const int closeErr = files_.Close(std::move(out));
  if (closeErr != 0 || !in.valid()) {
    (void)files_.Remove(path);
    return Fail("writing {}: {}", path, ErrnoText(closeErr != 0 ? closeErr : reopenErr));
  }
  return Copy{path, hex, static_cast<uint64_t>(offset), std::move(in)};
}

void Responder::Inspect(const GroupProcessInfo& group, const ScriptFile& file) {
  // Without an open descriptor there is nothing to copy, and without a hash there is no key for
  // the request and no check of the copy.
  if (!file.fd || !file.fd->valid() || file.md5.empty()) return;
  (void)Carry({fmt::format("sign {} {}", group.UserName, file.md5),
               fmt::format("Would create signature of {} (MD5 {}) run by {}: the scan result cache asks for it",
                           file.name, file.md5, group.UserName),
               &counters_->wouldSign},
              [&] {
                SignCopyOf(group, file);
                return true;
              });
}

void Responder::SignCopyOf(const GroupProcessInfo& group, const ScriptFile& file) {
  // The next scan finds a script that runs on again: one request at a time.
  const std::string key = fmt::format("sign {} {}", group.UserName, file.md5);
  // Asked before copying, to spare the work of a copy for a request that is already there.
  if (options_.signing && options_.signing->Has(key)) return;
  auto copy = PrivateCopy(file.fd->get(), file.name, file.md5);
  if (!copy) {
    ++counters_->signatures;
    LOG(INFO) << "Error: executing vantrixocli: no copy of the file to sign: " << copy.error();
    return;
  }
  // Takes over the copy before MaySign is asked, so a refusal removes it as well.
  auto signedFile = std::make_shared<RemovedAfter>(files_, copy->path);
  if (!MaySign(file.name, copy->md5, copy->size, copy->fd.get())) return;
  // The incident is built now, from the group as it was decided on. The job uses this, so the
  // queue must be stopped before the responder goes.
  Sign(key, [this, signedFile, incident = BuildIncident(group, kIncidentInspecting)] {
    ++counters_->signatures;
    if (handler_.CreateSignature(signedFile->path)) handler_.SendIncident(kIncidentInspecting, incident);
  });
}

void Responder::InspectOwnFile(const GroupProcessInfo& group, const std::string& path) {
  (void)Carry(
      {"sign " + path, fmt::format("Would create signature of {} run by {}: {}", path, group.UserName, group.Reason),
       &counters_->wouldSign},
      [&] {
        SignOwnFile(group, path);
        return true;
      });
}

void Responder::SignOwnFile(const GroupProcessInfo& group, const std::string& path) {
  // The daemon's own file, but its content is the user's code.
  UniqueFd fd = files_.Open(path, O_RDONLY | O_NONBLOCK);
  // Kept for the message below, because the calls in between can change errno.
  const int openErr = errno;
  struct stat st{};
  if (fd.valid() && files_.Stat(fd.get(), st) == 0 && S_ISREG(st.st_mode)) {
    auto md5 = Md5OfFd(fd.get(), static_cast<uint64_t>(st.st_size));
    if (md5 && !md5->empty() && !MaySign(path, *md5, static_cast<uint64_t>(st.st_size), fd.get())) return;
  }
  // Signed later, it is signed from a copy: the caller removes the file.
  std::shared_ptr<RemovedAfter> copied;
  if (options_.signing) {
    auto copy = fd.valid() ? PrivateCopy(fd.get(), path, "") : Result<Copy>(Fail(OsError("open", path, openErr)));
    if (!copy) {
      ++counters_->signatures;
      LOG(INFO) << "Error: executing vantrixocli: no copy of the file to sign: " << copy.error();
      return;
    }
    copied = std::make_shared<RemovedAfter>(files_, copy->path);
  }
  // The key uses the original path, not the copy's random one, so a repeated request is
  // recognised. Holding copied in the job keeps the file until the job is destroyed; without a
  // queue it is null and the file is signed in place.
  Sign("sign " + path,
       [this, path = copied ? copied->path : path, copied, incident = BuildIncident(group, kIncidentInspecting)] {
         ++counters_->signatures;
         if (handler_.CreateSignature(path)) handler_.SendIncident(kIncidentInspecting, incident);
       });
}

void Responder::Sign(std::string key, std::function<void()> job) {
  if (!options_.signing) {
    job();
    return;
  }
  switch (options_.signing->Submit(std::move(key), std::move(job))) {
    // Room again: the next time the queue fills up, it is logged once more.
    case SignatureQueue::Queued::Yes: signingFullLogged_ = false; return;
    case SignatureQueue::Queued::AlreadyQueued:
    case SignatureQueue::Queued::Stopped: return;
    case SignatureQueue::Queued::Full:
      if (!signingFullLogged_.exchange(true)) {
        LOG(INFO) << "Error: while creating signature: the signature tool is behind, too many requests wait; "
                     "the ones that do not fit are asked again when a later scan finds them";
      }
      return;
  }
}

// Has three outcomes: an error, an empty optional when the content must not be signed, or the
// tool's output. It does not use the queue, because the caller needs the answer.
Result<std::optional<std::string>> Responder::SignStartedProgram(const StartedProgram& program) {
  auto copy = PrivateCopy(program.fd->get(), program.name, "");
  if (!copy) {
    ++counters_->signatures;
    return Fail(copy.error());
  }
  if (!MaySign(program.path, copy->md5, copy->size, copy->fd.get())) {
    (void)files_.Remove(copy->path);
    return std::optional<std::string>();
  }
  ++counters_->signatures;
  auto out = handler_.signature().CreatePublishedSignature(program.path, copy->path);
  (void)files_.Remove(copy->path);
  if (!out) return Fail(out.error());
  return std::optional<std::string>(std::move(*out));
}

size_t Responder::KillUsersOfFile(const struct stat& file, uid_t uid, const std::string& name) {
  size_t killed = 0;
  // Matches by device and inode, so a process is found even if the program was renamed or reached
  // through another hard link.
  const auto walked = ForEachUserOfFile(
      options_.procRoot, file.st_dev, file.st_ino,
      [&](const ProcessOwner& p) {
        // Asked before the descriptors are walked: only those walked are
        // found using the program.
        return KillsHolder({p.pid, p.self, p.uid, static_cast<int64_t>(uid), true});
      },
      [&](const ProcessOwner& p, ProcessHandle& handle) {
        // The key has the same form as in Kill, so in report-only mode a process found by both is
        // counted once.
        const bool counted = Carry({fmt::format("kill {} {}", p.pid, handle.identity().id.startTicks),
                                    fmt::format("Would kill process [{}] using {}: {}", p.pid, name, kReasonBinaryCode),
                                    &counters_->wouldKill},
                                   [&] {
                                     if (auto s = handle.Signal(SIGKILL); !s) {
                                       LOG(INFO) << "Error: Failed to kill process: " << s.error();
                                       return false;
                                     }
                                     ++counters_->kills;
                                     return true;
                                   });
        if (counted) ++killed;
      });
  if (!walked) {
    LOG(INFO) << "Error: Could not kill process using file: " << ErrnoText(errno);
    return 0;
  }
  (void)Carry({}, [&] {
    if (killed == 0) {
      LOG(INFO) << "Error: Could not kill process using file: no other process of the user uses " << name;
    } else {
      LOG(INFO) << "Killed processes using file: " << name;
    }
    return true;
  });
  return killed;
}

// Works on the descriptor, so it reaches the file that was checked even if the name now leads
// elsewhere. A failure is only logged.
void Responder::Touch(int fd, const std::string& name, const HostFiles& files) {
  if (const int err = files.Touch(fd); err != 0) {
    LOG(INFO) << "Error: while writing file: " << name << ": " << ErrnoText(err);
  }
}

}  // namespace vx::processanalysis
