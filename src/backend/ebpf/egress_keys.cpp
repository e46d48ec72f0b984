/*
 * Builds the DEBUG text for the classifier's cache-miss records. IPv4 addresses are read straight
 * from the record's field, while IPv6 octets are first put back in packet order. The protocol name
 * comes from the service class and the transport.
 */
#include "backend/ebpf/egress_keys.hpp"

#include <fmt/format.h>

namespace korvane::backend::ebpf {

std::string tc_event_protocol_name(std::uint8_t service_class, std::uint8_t protocol) {
    // protocol 6 is TCP in IP protocol numbering; any other value is passed on as not TCP.
    return std::string(protocol::protocol_name(static_cast<protocol::ServiceClass>(service_class), protocol == 6));
}

std::string describe_tc_event(const TcEvent& ev) {
    auto a = protocol::IpAddr::v4(ev.addr);
    const std::uint16_t port = ev.port;  // packed field: copied, not bound
    return fmt::format("TC event: {}:{} protocol={} (cache miss at TC egress)", a.to_string(), port,
                       tc_event_protocol_name(ev.service_class, ev.protocol));
}

std::string describe_tc_event_v6(const TcEventV6& ev) {
    auto octets = unreverse_v6(ev.addr);
    auto a = protocol::IpAddr::v6(octets.data());
    const std::uint16_t port = ev.port;
    return fmt::format("TC event (v6): [{}]:{} protocol={} (cache miss at TC egress)", a.to_string(), port,
                       tc_event_protocol_name(ev.service_class, ev.protocol));
}

}  // namespace korvane::backend::ebpf
