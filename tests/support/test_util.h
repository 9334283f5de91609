#pragma once
// Helpers shared by the tests: a private temporary directory and log capture.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace vx::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
// Time bounds a test proves are multiplied by this: ThreadSanitizer runs the
// code many times slower, and a busy CI machine adds scheduling delay.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerTimeScale = 3;
#else
inline constexpr int kSanitizerTimeScale = 1;
#endif

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Records every log message (without the line prefix) while alive.
class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override;

  struct Entry {
    google::LogSeverity severity;
    std::string message;
  };
  [[nodiscard]] std::vector<Entry> entries() const;
  [[nodiscard]] std::vector<std::string> messages() const;
  // True when some message contains `needle`.
  [[nodiscard]] bool Contains(const std::string& needle) const;
  [[nodiscard]] int Count(const std::string& needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// A Unix stream socket listening at `path`; throws when it cannot.
[[nodiscard]] int ListenUnix(const std::string& path, int backlog = 16);

}  // namespace vx::testing
