// Queued packet parsing (both flavours) followed by classification.
#include "backend/mod/packet.hpp"
#include "fuzz_check.hpp"
#include "protocol/classify.hpp"

using namespace korvane;

// Each input is parsed twice, once per value of map_ipv4_mapped, and both results go through
// classification.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    for (bool mapped : {true, false}) {
        auto v = backend::parse_packet(in, backend::ParseOptions{.map_ipv4_mapped = mapped});
        // This holds for any empty payload whatever its pointer, since require_inside returns
        // early when the length is zero.
        require_inside(v.payload.data(), v.payload.size(), data, size);
        if (!v.is_transport()) require(v.payload.empty());
        auto info = protocol::classify_connection(v.payload, v.dst, v.dst_port, v.is_tcp());
        // Classification must name some protocol even for an empty payload or whatever the parse
        // returned.
        require(!info.protocol.empty());
        (void)info.destination();
    }
    return 0;
}
