#pragma once
// FTP control commands.

#include <array>
#include <string_view>

#include "protocol/text.hpp"

namespace korvane::protocol {

inline constexpr std::array<std::string_view, 42> FTP_COMMANDS = {
    "USER", "PASS", "ACCT", "CWD",  "CDUP", "SMNT", "QUIT", "REIN", "PORT", "PASV", "TYPE",
    "STRU", "MODE", "RETR", "STOR", "STOU", "APPE", "ALLO", "REST", "RNFR", "RNTO", "ABOR",
    "DELE", "RMD",  "MKD",  "PWD",  "LIST", "NLST", "SITE", "SYST", "STAT", "HELP", "NOOP",
    "FEAT", "OPTS", "AUTH", "PBSZ", "PROT", "EPSV", "EPRT", "SIZE", "MDTM"};

// True when the payload is UTF-8 and its (Unicode) upper-cased text begins
// with a command word followed by the end, a space, or CR LF.
bool is_ftp_command(Bytes payload);

}  // namespace korvane::protocol
