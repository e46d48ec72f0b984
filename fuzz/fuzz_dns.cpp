// DNS query names (over UDP and TCP), every question's canonical name, and
// the redirect answer built from a query.
#include "backend/packet_inject/forge.hpp"
#include "fuzz_check.hpp"
#include "protocol/dns.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    for (bool tcp : {false, true}) {
        if (auto n = protocol::find_dns_query_name(in, tcp)) {
            require_inside(n->wire.data(), n->wire.size(), data, size);
            require(n->to_string().size() == n->text_size());
        }
        // Every name read is canonical; a message read at all reads whole.
        const auto names = protocol::read_dns_names(in, tcp);
        if (names.kind == protocol::NameKind::Named) require(protocol::canonical_host(names.name) == names.name);
        for (const auto& n : names.more) require(protocol::canonical_host(n) == n);
        require(names.kind == protocol::NameKind::Named || (names.name.empty() && names.more.empty()));
    }
    auto answer = backend::inject::build_dns_redirect_answer(in, protocol::IpAddr::v4(127, 127, 127, 127), 1);
    if (answer) {
        require(answer->size() >= 12 + 5);
        require((*answer)[2] == 0x85 && (*answer)[3] == 0x80);
        // A query the answer was built from always has a name too, unless
        // its labels are not UTF-8 (the answer copies bytes, the probe reads text).
    }
    return 0;
}
