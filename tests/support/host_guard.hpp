#pragma once
// Keeping tests off the machine. Tests that run the distribution's trust-store
// tools do so in a private mount namespace over private copies; these helpers
// mask what those tools would still reach outside, and record the host paths
// a stray write would land in so that a test can show nothing changed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvane::test {

// update-ca-certificates runs every hook in these folders after each update;
// Debian's Java keystore hook runs dpkg triggers and java, which write the
// dpkg database and /var/lib. Mounts an empty read-only tmpfs over each one
// that exists, in the calling thread's mount namespace (which must be a
// private one). Empty result on success, else why not.
std::string mask_trust_store_hooks();

// Metadata (type, mode, owner, size, inode, modification and change times) of
// every entry under the trust stores, /etc/korvane, the pidfile, the dpkg
// database and the Java keystore state, missing paths included.
class HostSnapshot {
public:
    static HostSnapshot take();
    static HostSnapshot take(const std::vector<std::filesystem::path>& roots);

    // One line per entry added, removed or changed since `before`.
    std::vector<std::string> changes_since(const HostSnapshot& before) const;

private:
    std::map<std::string, std::string> entries_;
};

}  // namespace korvane::test
