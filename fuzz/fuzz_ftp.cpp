// FTP command detection (Unicode upper-casing of the first characters).
#include "fuzz_check.hpp"
#include "protocol/ftp.hpp"
#include "protocol/text.hpp"
#include "util/utf8.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (protocol::is_ftp_command(in)) require(utf8::is_valid(in) && size >= 3);
    (void)protocol::escape_for_log(protocol::as_text(in));
    return 0;
}
