#pragma once
// Bulk TCP sender for the namespace benchmarks: one connection, `bytes` sent,
// then the peer's close awaited; returns Gbit/s (0 when the connect fails).

#include <cstddef>
#include <cstdint>

double bulk_send_gbps(const char* server_v4, std::uint16_t port, std::size_t bytes);

// The same for a stream of `seconds` instead of a byte count.
double bulk_send_for_gbps(const char* server_v4, std::uint16_t port, double seconds);
