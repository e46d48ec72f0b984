# Kernel eBPF objects: compiled with clang for the BPF target (CO-RE against a
# vmlinux.h generated from this machine's kernel BTF), stripped of DWARF (BTF
# stays), and turned into libbpf skeleton headers under
# ${CMAKE_BINARY_DIR}/generated that the folder libraries compile in.
#
#   korvane_bpf_object(NAME fs_lsm SOURCE bpf/fs_lsm.bpf.c OWNER src/backend/fs_lsm
#                      [INCLUDES dir...] [DEPENDS file...])
# OWNER: the one folder library that includes the skeleton and the headers
# beside the source (built after the skeleton; the layering check refuses
# those includes anywhere else in the folder libraries).
# gives ${CMAKE_BINARY_DIR}/generated/<NAME>.skel.h with the skeleton struct
# <NAME>_bpf (open/load/attach/destroy functions <NAME>_bpf__*).

find_program(KORVANE_CLANG_BPF NAMES clang-14 clang REQUIRED)
find_program(KORVANE_LLVM_STRIP NAMES llvm-strip-14 llvm-strip REQUIRED)
find_program(KORVANE_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

set(KORVANE_BPF_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KORVANE_BPF_GENERATED})

set(KORVANE_VMLINUX_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that vmlinux.h is generated from")
add_custom_command(
  OUTPUT ${KORVANE_BPF_GENERATED}/vmlinux.h
  COMMAND ${KORVANE_BPFTOOL} btf dump file ${KORVANE_VMLINUX_BTF} format c > ${KORVANE_BPF_GENERATED}/vmlinux.h.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${KORVANE_BPF_GENERATED}/vmlinux.h.tmp ${KORVANE_BPF_GENERATED}/vmlinux.h
  COMMENT "Generating vmlinux.h from kernel BTF"
  VERBATIM)
add_custom_target(korvane_vmlinux_h DEPENDS ${KORVANE_BPF_GENERATED}/vmlinux.h)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(KORVANE_BPF_ARCH x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(KORVANE_BPF_ARCH arm64)
else()
  set(KORVANE_BPF_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

function(korvane_bpf_object)
  cmake_parse_arguments(BPF "" "NAME;SOURCE;OWNER" "INCLUDES;DEPENDS" ${ARGN})
  if(NOT BPF_NAME OR NOT BPF_SOURCE OR NOT BPF_OWNER)
    message(FATAL_ERROR "korvane_bpf_object needs NAME, SOURCE and OWNER")
  endif()
  get_filename_component(src ${BPF_SOURCE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  get_filename_component(srcdir ${src} DIRECTORY)
  set(obj ${CMAKE_BINARY_DIR}/bpf/${BPF_NAME}.bpf.o)
  set(skel ${KORVANE_BPF_GENERATED}/${BPF_NAME}.skel.h)
  set(incs -I${KORVANE_BPF_GENERATED} -I${srcdir})
  foreach(d ${BPF_INCLUDES})
    get_filename_component(d ${d} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    list(APPEND incs -I${d})
  endforeach()
  # Headers next to the source are shared with user space; rebuild on change.
  file(GLOB hdrs CONFIGURE_DEPENDS ${srcdir}/*.h)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bpf
    COMMAND ${KORVANE_CLANG_BPF} -target bpf -O2 -g -Wall -Werror
            -D__TARGET_ARCH_${KORVANE_BPF_ARCH} ${incs} -c ${src} -o ${obj}
    COMMAND ${KORVANE_LLVM_STRIP} -g ${obj}
    DEPENDS ${src} ${hdrs} ${BPF_DEPENDS} ${KORVANE_BPF_GENERATED}/vmlinux.h
    COMMENT "Compiling eBPF object ${BPF_NAME}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${skel}
    COMMAND ${KORVANE_BPFTOOL} gen skeleton ${obj} name ${BPF_NAME}_bpf > ${skel}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${skel}.tmp ${skel}
    DEPENDS ${obj}
    COMMENT "Generating skeleton ${BPF_NAME}.skel.h"
    VERBATIM)
  add_custom_target(${BPF_NAME}_skel DEPENDS ${skel})
  korvane_folder_target(${BPF_OWNER} owner_target)
  add_dependencies(${owner_target} ${BPF_NAME}_skel)
  file(RELATIVE_PATH srcrel ${CMAKE_SOURCE_DIR} ${srcdir})
  korvane_kernel_object_owner("${srcrel}/" ${BPF_OWNER})
  korvane_kernel_object_owner(${BPF_NAME}.skel.h ${BPF_OWNER})
endfunction()

korvane_bpf_object(NAME fs_lsm SOURCE bpf/fs_lsm.bpf.c OWNER src/backend/fs_lsm)
korvane_bpf_object(NAME egress SOURCE egress-classifier/egress.bpf.c OWNER src/backend/ebpf)
korvane_bpf_object(NAME syn_recorder SOURCE syn-recorder/syn_recorder.bpf.c OWNER src/backend/queue)
