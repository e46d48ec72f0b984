// HTTP request Host header.
#include "fuzz_check.hpp"
#include "protocol/http.hpp"
#include "protocol/text.hpp"
#include "util/utf8.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto host = protocol::find_http_host(in)) {
        require_inside(host->data(), host->size(), data, size);
        require(utf8::is_valid(*host));
        (void)protocol::escape_for_log(*host);
    }
    return 0;
}
