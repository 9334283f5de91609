/*
 * Gives the tests private temporary directories, a log recorder, whole-file reads and writes, and
 * listening Unix sockets. Log text arrives in send, called on the thread that logs, and is
 * appended under the mutex. The query methods all work on a copy taken under that mutex, so they
 * can run while other threads keep logging.
 */
#include "support/test_util.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vx::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in this buffer, so afterwards tmpl holds the name of
  // the directory it made.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vxtest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() { google::AddLogSink(this); }
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
                      const char* message, size_t message_len) {
  std::lock_guard lock(mu_);
  entries_.push_back({severity, std::string(message, message_len)});
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& e : entries()) out.push_back(e.message);
  return out;
}

bool LogCapture::Contains(const std::string& needle) const { return Count(needle) > 0; }

int LogCapture::Count(const std::string& needle) const {
  int n = 0;
  // Counts messages, not occurrences: a message with the needle twice adds 1, and an empty needle
  // matches every message.
  for (auto& m : messages()) n += m.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

int ListenUnix(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, because close may overwrite errno before the text is built.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("listen on " + path + ": " + std::strerror(err));
  }
  return fd;
}

}  // namespace vx::testing
