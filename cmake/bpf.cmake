# The kernel program of the eBPF exec source: compiled with clang for the BPF
# target against a vmlinux.h generated from the build machine's kernel BTF
# (CO-RE relocations make the object fit other kernels), linked with bpftool
# (which drops the debug sections) and embedded in the daemon as a bpftool
# skeleton header. libbpf is linked statically, so the package needs only
# libelf and zlib, which every Debian and Ubuntu release has.
#
# VX_EBPF=OFF, or a machine without clang, bpftool, libbpf.a or kernel BTF,
# builds the daemon without the eBPF source (it then starts with the next
# source, and says so).

option(VX_EBPF "Build the eBPF exec source" ON)
set(VX_BPF_VMLINUX_BTF "/sys/kernel/btf/vmlinux" CACHE FILEPATH "Kernel BTF that vmlinux.h is generated from")
set(VX_HAVE_EBPF OFF)

if(VX_EBPF)
  find_program(VX_BPF_CLANG NAMES clang-19 clang)
  find_program(VX_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  find_library(VX_LIBBPF_STATIC NAMES libbpf.a)
  find_path(VX_LIBBPF_INCLUDE bpf/libbpf.h)
  find_library(VX_LIBELF NAMES elf)
  set(_vx_missing "")
  foreach(v VX_BPF_CLANG VX_BPFTOOL VX_LIBBPF_STATIC VX_LIBBPF_INCLUDE VX_LIBELF)
    if(NOT ${v})
      list(APPEND _vx_missing ${v})
    endif()
  endforeach()
  if(NOT EXISTS ${VX_BPF_VMLINUX_BTF})
    list(APPEND _vx_missing ${VX_BPF_VMLINUX_BTF})
  endif()
  if(_vx_missing)
    message(WARNING "eBPF exec source not built, missing: ${_vx_missing} (scripts/setup.sh installs the packages)")
  else()
    set(VX_HAVE_EBPF ON)
  endif()
endif()

# Adds the skeleton of `source` (a *.bpf.c file) to `target` as <name>.skel.h.
function(vx_bpf_skeleton target name source)
  set(out ${CMAKE_BINARY_DIR}/bpf)
  get_filename_component(src_dir ${source} DIRECTORY)
  add_custom_command(
    OUTPUT ${out}/vmlinux.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${VX_BPFTOOL} btf dump file ${VX_BPF_VMLINUX_BTF} format c > ${out}/vmlinux.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${out}/vmlinux.h.tmp ${out}/vmlinux.h
    COMMENT "Generating vmlinux.h from ${VX_BPF_VMLINUX_BTF}"
    VERBATIM)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|amd64|AMD64")
    set(arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(arch arm64)
  else()
    set(arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  add_custom_command(
    OUTPUT ${out}/${name}.skel.h
    COMMAND ${VX_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${arch} -I${out} -I${src_dir}
            -idirafter ${VX_LIBBPF_INCLUDE} -c ${source} -o ${out}/${name}.bpf.o
    COMMAND ${VX_BPFTOOL} gen object ${out}/${name}.linked.o ${out}/${name}.bpf.o
    COMMAND ${VX_BPFTOOL} gen skeleton ${out}/${name}.linked.o name ${name} > ${out}/${name}.skel.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${out}/${name}.skel.h.tmp ${out}/${name}.skel.h
    DEPENDS ${source} ${out}/vmlinux.h ${src_dir}/exec_record.h
    COMMENT "Building the BPF object and skeleton ${name}"
    VERBATIM)
  add_custom_target(${target}_${name}_skel DEPENDS ${out}/${name}.skel.h)
  add_dependencies(${target} ${target}_${name}_skel)
  target_include_directories(${target} PRIVATE ${out})
endfunction()
