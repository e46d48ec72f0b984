#include "util/host_paths.hpp"

namespace korvane {

const HostPaths& HostPaths::system() {
    static const HostPaths paths;
    return paths;
}

}  // namespace korvane
