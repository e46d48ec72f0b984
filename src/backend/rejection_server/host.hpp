#pragma once
// Host seams of the rejection-server subsystem: the external-program runner and
// every host path it writes. Production uses the defaults; tests inject private
// copies so that the machine's own trust store and tools are never touched.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/command.hpp"

namespace korvane::rejection_server {

using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>&)>;

// run_command (fixed system directories, no shell).
CommandRunner system_command_runner();

// One fallback trust-store location: the anchor file and its update command.
struct TrustLocation {
    std::filesystem::path file;
    std::vector<std::string> update_command;
};

struct TrustStorePaths {
    std::filesystem::path ca_pem = "/etc/korvane/ca.pem";
    std::vector<TrustLocation> locations = {
        {"/usr/local/share/ca-certificates/korvane-ca.crt", {"update-ca-certificates"}},
        {"/usr/share/ca-certificates/korvane-ca.crt", {"update-ca-certificates"}},
        {"/etc/pki/ca-trust/source/anchors/korvane-ca.crt", {"update-ca-trust"}},
    };
    // Run (each, whatever the outcome) after anchor files were deleted. Not
    // `--fresh`: that rebuilds the whole directory and replaces what an
    // administrator put there by hand; the plain run drops the removed
    // anchor's entries only (and may leave its links, see certs_dir).
    std::vector<std::vector<std::string>> removal_updates = {
        {"update-ca-certificates"},
        {"update-ca-trust"},
    };
    // Where update-ca-certificates links each anchor as <name>.pem, with a
    // hash link beside it; the agent's links are removed with its anchor.
    std::filesystem::path certs_dir = "/etc/ssl/certs";
};

}  // namespace korvane::rejection_server
