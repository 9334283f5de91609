#pragma once
// Stack traces and readable type names for failure reports.

#include <string>

namespace vx {

// The calling thread's stack, innermost frame first, one frame a line, C++
// names demangled. Frames of functions without exported symbols show as
// module+offset.
[[nodiscard]] std::string CurrentStackTrace();

// A mangled C++ name (as std::type_info::name() gives it) in source form;
// the input unchanged when it cannot be demangled.
[[nodiscard]] std::string Demangle(const char* mangled);

}  // namespace vx
