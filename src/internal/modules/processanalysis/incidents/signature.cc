/*
 * Builds command lines for the signature tool, runs them through the injected runner on the
 * calling thread and turns the outcome into an answer. One request takes a fresh random name and
 * judges success first by the exit result, then by the text the tool printed. The other derives
 * its name from the program path, so the same path gives the same name each time, and hands the
 * tool's output to the caller without reading it.
 */
#include "internal/modules/processanalysis/incidents/signature.h"

#include <glog/logging.h>

#include <chrono>
#include <random>
#include <string_view>
#include <vector>

#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

std::string generateRandomString(int length) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::mt19937_64 gen(static_cast<uint64_t>(nanos));
  // Both bounds are inclusive, hence size() - 1: the 62 characters have the indices 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  // Zero or less gives an empty string; the return must come before the cast to size_t, which
  // would turn -1 into a huge reservation.
  if (length <= 0) return out;
  out.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

Signature::Signature(std::string program, CommandRunner& runner) : program_(std::move(program)), runner_(&runner) {}

bool Signature::CreateSignature(const std::string& filePath) const {
  const std::string name = generateRandomString(kSignatureNameLength);
  const std::vector<std::string> argv{program_,
                                      "--module=MalwareDetection",
                                      "--create-signature",
                                      "--non-interactive",
                                      "--generated-by=ProcessAnalysis",
                                      fmt::format("--name=proc_analyzer_{}", name),
                                      fmt::format("--path={}", filePath)};
  const ExecResult res = runner_->Run(argv, CombinedOutput());
  if (!res.ok()) {
    // A tool that never ran has no output to show; say why instead.
    const std::string detail = res.exit_status < 0 && res.out.empty() ? res.error->message() : res.out;
    LOG(INFO) << "Error: executing vantrixocli: " << detail;
    return false;
  }
  // A run that ended well can still report a refusal in its text, so each line is searched before
  // success is claimed.
  bool failed = false;
  std::string_view rest = res.out;
  while (true) {
    const size_t nl = rest.find('\n');
    // At the last line nl is npos and substr takes all that is left, so a final line without a
    // newline is still searched. Empty output passes through once as one blank line.
    const std::string_view line = rest.substr(0, nl);
    LOG(INFO) << " " << line;
    if (line.find("Error creating new signature") != std::string_view::npos ||
        line.find("Signature already created!") != std::string_view::npos) {
      // The loop goes on after a match so that the remaining lines still reach the log.
      failed = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (failed) {
    LOG(INFO) << "Error: creating Vantrixo signature, signature already exists..";
    return false;
  }
  LOG(INFO) << "Vantrixo signature created for: " << filePath;
  return true;
}

Result<std::string> Signature::CreatePublishedSignature(const std::string& programPath,
                                                        const std::string& filePath) const {
  // The path to sign and the name may come from different arguments: with programPath "/opt/a" and
  // filePath "/tmp/c" the tool is given "/tmp/c", while the name hashes "/opt/a".
  const std::vector<std::string> argv{program_,
                                      "--module=MalwareDetection",
                                      "--create-signature",
                                      "--path=" + (filePath.empty() ? programPath : filePath),
                                      "--non-interactive",
                                      "--name=ProcessAnalysis." + Md5HashFromByte(programPath),
                                      "--generated-by=ProcessAnalysis",
                                      "--force-md5",
                                      "--publish"};
  ExecResult res = runner_->Run(argv, CombinedOutput());
  if (!res.ok()) return Fail(*res.error);
  return std::move(res.out);
}

}  // namespace vx::processanalysis
