#pragma once
// What the run loop hands to the queue thread for a denied packet that gets
// an answer: the numbers of the denied packet as it left this host.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace korvane::backend {

struct TcpRejectInfo {
    std::optional<std::string> rejection_message;  // absent after a cache hit
    uint32_t tcp_seq = 0;
    uint32_t tcp_ack = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    boost::asio::ip::address src_addr;
    boost::asio::ip::address dst_addr;
    bool is_http = false;
    // A SYN carrying data (TCP Fast Open): the sequence number after it. A
    // client in SYN-SENT takes only a reset that acknowledges this.
    std::optional<uint32_t> syn_end;
};

struct DnsRedirectInfo {
    std::vector<uint8_t> query;  // the whole DNS query message
    std::string query_name;
    boost::asio::ip::address_v4 redirect_ip;
    uint32_t dns_ttl = 1;
    uint16_t dst_port = 53;
    uint16_t src_port = 0;
    boost::asio::ip::address dst_addr;  // the DNS server the query went to
    boost::asio::ip::address src_addr;  // this host
};

}  // namespace korvane::backend
