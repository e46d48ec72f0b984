#pragma once
// Installs the run's CA certificate into the host trust stores and removes it
// again: first the `trust` tool, then the anchor directories of the common
// distribution layouts. Best effort; every outcome is logged here.

#include <filesystem>
#include <string>

#include "backend/rejection_server/host.hpp"
#include "backend/rejection_server/local_ca.hpp"
#include "util/error.hpp"

namespace korvane::rejection_server {

// True when one of the methods put the CA into a trust store.
bool install_ca_certificate(const LocalCa& ca, const TrustStorePaths& paths = {},
                            const CommandRunner& run = system_command_runner());

// Only after install_ca_certificate returned true. Never fails.
void uninstall_ca_certificate(const TrustStorePaths& paths = {}, const CommandRunner& run = system_command_runner());

// Removes what a run that ended without shutting down left of its CA:
// recognised by the agent's file names holding a certificate with the agent
// CA's subject (anything else at those names stays). True when one was found.
bool remove_leftover_ca(const TrustStorePaths& paths = {}, const CommandRunner& run = system_command_runner());

// Whether the file holds a PEM certificate with the agent CA's subject.
bool is_agent_ca_file(const std::filesystem::path& path);

// Replaces `path` atomically with `contents`, mode 0644: a temporary file in
// the same directory, then a rename over the final name. A symbolic link at
// `path` is replaced, never followed; the directory is not created.
Result<void> write_file_atomic(const std::filesystem::path& path, const std::string& contents);

}  // namespace korvane::rejection_server
