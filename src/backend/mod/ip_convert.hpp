#pragma once
// Conversions between the parser's address value and Boost.Asio addresses
// (used by the injection information and the sockets).

#include <boost/asio/ip/address.hpp>

#include "protocol/ip_addr.hpp"

namespace korvane::backend {

inline boost::asio::ip::address to_asio(const protocol::IpAddr& a) {
    if (a.is_v4()) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(a.data(), a.data() + 4, b.begin());
        return boost::asio::ip::address_v4(b);
    }
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(a.data(), a.data() + 16, b.begin());
    return boost::asio::ip::address_v6(b);
}

inline protocol::IpAddr from_asio(const boost::asio::ip::address& a) {
    if (a.is_v4()) return protocol::IpAddr::v4(a.to_v4().to_bytes().data());
    return protocol::IpAddr::v6(a.to_v6().to_bytes().data());
}

}  // namespace korvane::backend
