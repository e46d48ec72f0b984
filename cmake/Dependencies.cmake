# Every dependency is a Debian 12 package installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)
pkg_check_modules(NFQ REQUIRED IMPORTED_TARGET libnetfilter_queue libmnl)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# Not in every folder's links: only the canonical name form converts names.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

# FindPkgConfig files a module's "-isystem <dir>" (mozjs-102 has one) under the
# imported target's include directories on the first configure and under its
# compile options on every later one, so a re-run of cmake changes every
# compile line and rebuilds the tree. Settle such folders as include
# directories (system ones, as for any imported target) on every run.
function(korvane_settle_pkg_includes target)
  get_target_property(opts ${target} INTERFACE_COMPILE_OPTIONS)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT opts)
    set(opts "")
  endif()
  if(NOT dirs)
    set(dirs "")
  endif()
  set(kept "")
  set(dir_next FALSE)
  foreach(opt IN LISTS opts)
    if(dir_next)
      list(APPEND dirs "${opt}")
      set(dir_next FALSE)
    elseif(opt STREQUAL "-isystem")
      set(dir_next TRUE)
    elseif(opt MATCHES "^-isystem(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${opt}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set_target_properties(${target} PROPERTIES
    INTERFACE_COMPILE_OPTIONS "${kept}" INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
endfunction()
foreach(target PkgConfig::LIBBPF PkgConfig::NFQ PkgConfig::MOZJS)
  korvane_settle_pkg_includes(${target})
endforeach()

set(KORVANE_DEP_TARGETS
  Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  tomlplusplus::tomlplusplus CLI11::CLI11 spdlog::spdlog fmt::fmt
  PkgConfig::LIBBPF PkgConfig::NFQ PkgConfig::MOZJS PkgConfig::CARES Threads::Threads)
