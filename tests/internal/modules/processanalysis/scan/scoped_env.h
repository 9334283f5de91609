#pragma once
// Environment variables the process table depends on (locale, time zone),
// set for one scope and restored after it.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vx::processanalysis {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Local time is UTC while it lives.
class ScopedUtc {
 public:
  ScopedUtc() { ::tzset(); }
  ~ScopedUtc() {
    env_.reset();
    ::tzset();
  }
  ScopedUtc(const ScopedUtc&) = delete;
  ScopedUtc& operator=(const ScopedUtc&) = delete;

 private:
  std::optional<ScopedEnv> env_{std::in_place, "TZ", "UTC"};
};

}  // namespace vx::processanalysis
