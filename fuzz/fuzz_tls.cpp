// TLS ClientHello server names, as a whole payload and as a bare handshake
// body: views stay inside the input, a name is canonical, and a hello whose
// walk finds two names is refused.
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
    if (auto name = protocol::read_tls_name(in)) {
        if (name->kind == protocol::NameKind::Named) require(protocol::canonical_host(name->name) == name->name);
        require(name->more.empty());
        const auto names = protocol::scan_server_names(in.subspan(9));
        if (names.extensions > 1 || names.host_names > 1) require(name->kind == protocol::NameKind::Refused);
    }
    const auto names = protocol::scan_server_names(in);
    if (names.host_names > 0) require_inside(names.first.data(), names.first.size(), data, size);
    if (auto sni = protocol::parse_server_name_list(in)) require_inside(sni->data(), sni->size(), data, size);
    return 0;
}
