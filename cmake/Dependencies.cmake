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

set(KORVANE_DEP_TARGETS
  Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  tomlplusplus::tomlplusplus CLI11::CLI11 spdlog::spdlog fmt::fmt
  PkgConfig::LIBBPF PkgConfig::NFQ PkgConfig::MOZJS PkgConfig::CARES Threads::Threads)
