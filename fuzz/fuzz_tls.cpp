// TLS ClientHello server name, as a whole payload and as a bare handshake body.
#include "fuzz_check.hpp"
#include "protocol/tls.hpp"
#include "util/utf8.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto sni = protocol::extract_tls_sni(in)) {
        require_inside(sni->data(), sni->size(), data, size);
        require(utf8::is_valid(*sni));
    }
    if (auto sni = protocol::find_sni_in_client_hello(in)) require_inside(sni->data(), sni->size(), data, size);
    if (auto sni = protocol::parse_server_name_list(in)) require_inside(sni->data(), sni->size(), data, size);
    return 0;
}
