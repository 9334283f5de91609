# Standard, warnings and sanitizers live on one interface target that every
# target of the project links.
add_library(vx_flags INTERFACE)
target_compile_options(vx_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vx_flags INTERFACE -Wno-maybe-uninitialized)
endif()
# clang's thread-safety analysis (pkg/util/thread_annotations.h): a lock
# missing where a member or function names it fails the build.
option(VX_THREAD_SAFETY "Check the lock annotations (clang only); their findings are errors" OFF)
if(VX_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VX_THREAD_SAFETY needs clang")
  endif()
  target_compile_options(vx_flags INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
if(VX_WERROR)
  target_compile_options(vx_flags INTERFACE -Werror)
endif()

# Sanitizer builds: -O1 is the level the sanitizers' own documentation names
# for usable speed, and a third of the compile time of -O2 with their
# instrumentation; line tables (-g1) are all their reports print. Both come
# after the build type's -O2 -g and so replace them.
if(VX_SANITIZE)
  target_compile_options(vx_flags INTERFACE -O1 -g1)
endif()

if(VX_SANITIZE STREQUAL "address")
  target_compile_options(vx_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vx_flags INTERFACE -fsanitize=address,undefined)
elseif(VX_SANITIZE STREQUAL "thread")
  target_compile_options(vx_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vx_flags INTERFACE -fsanitize=thread)
  target_sources(vx_flags INTERFACE ${PROJECT_SOURCE_DIR}/tests/tsan_suppressions.cc)
elseif(VX_SANITIZE)
  message(FATAL_ERROR "VX_SANITIZE must be address or thread")
endif()

# lld links the large test programs several times faster than the default
# linker; the build falls back to that one where lld is not installed.
option(VX_USE_LLD "Link with lld when it is installed" ON)
find_program(VX_LD_LLD ld.lld)
if(VX_USE_LLD AND VX_LD_LLD)
  target_link_options(vx_flags INTERFACE -fuse-ld=lld)
endif()
