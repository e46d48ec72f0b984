// Packet parsing plus protocol classification of one first data packet:
// a TLS ClientHello (curl), an HTTP request and a DNS query.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/mod/packet.hpp"
#include "protocol/classify.hpp"
#include "support/packet_builders.hpp"

using namespace korvane;

namespace {

using Buf = std::vector<std::uint8_t>;

Buf ipv4_packet(std::uint8_t proto, std::uint16_t dport, const Buf& payload) {
    const std::size_t th = proto == 6 ? 20 : 8;
    Buf p(20 + th, 0);
    p[0] = 0x45;
    p[9] = proto;
    p[12] = 10, p[15] = 2;
    p[16] = 93, p[17] = 184, p[18] = 216, p[19] = 34;
    p[20] = 0x9C, p[21] = 0x40;
    p[22] = std::uint8_t(dport >> 8), p[23] = std::uint8_t(dport);
    if (proto == 6) p[32] = 0x50;
    p.insert(p.end(), payload.begin(), payload.end());
    p[2] = std::uint8_t(p.size() >> 8), p[3] = std::uint8_t(p.size());
    return p;
}

Buf client_hello() {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/data/net/clienthello_curl.bin", std::ios::binary);
    return Buf(std::istreambuf_iterator<char>(in), {});
}

Buf http_request() {
    std::string s =
        "GET /v1/models HTTP/1.1\r\nHost: api.openai.example\r\nUser-Agent: curl/7.88.1\r\n"
        "Accept: */*\r\nAuthorization: Bearer xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n\r\n";
    return Buf(s.begin(), s.end());
}

// As dig sends it: with an EDNS record.
Buf dns_query() {
    return test::bytes(test::dns_message(
        {.names = {"api.openai.example"}, .flags = 0x0120, .arcount = 1, .after = std::string(test::kEdnsOpt)}));
}

void run(benchmark::State& state, const Buf& packet) {
    for (auto _ : state) {
        auto v = backend::parse_packet(packet);
        auto info = protocol::classify_connection(v.payload, v.dst, v.dst_port, v.is_tcp());
        benchmark::DoNotOptimize(info);
    }
}

void run_name(benchmark::State& state, const Buf& packet) {
    for (auto _ : state) {
        auto v = backend::parse_packet(packet);
        auto n = protocol::read_connection_name(v.payload, v.dst_port, v.is_tcp());
        benchmark::DoNotOptimize(n);
    }
}

const Buf kTls = ipv4_packet(6, 443, client_hello());
const Buf kHttp = ipv4_packet(6, 80, http_request());
const Buf kDns = ipv4_packet(17, 53, dns_query());

void BM_ParseClassify_TlsClientHello(benchmark::State& s) { run(s, kTls); }
void BM_ParseClassify_HttpRequest(benchmark::State& s) { run(s, kHttp); }
void BM_ParseClassify_DnsQuery(benchmark::State& s) { run(s, kDns); }
// The name alone, as the cache key reads it.
void BM_ParseReadName_TlsClientHello(benchmark::State& s) { run_name(s, kTls); }
void BM_ParseReadName_HttpRequest(benchmark::State& s) { run_name(s, kHttp); }
void BM_ParseReadName_DnsQuery(benchmark::State& s) { run_name(s, kDns); }

}  // namespace

BENCHMARK(BM_ParseClassify_TlsClientHello);
BENCHMARK(BM_ParseClassify_HttpRequest);
BENCHMARK(BM_ParseClassify_DnsQuery);
BENCHMARK(BM_ParseReadName_TlsClientHello);
BENCHMARK(BM_ParseReadName_HttpRequest);
BENCHMARK(BM_ParseReadName_DnsQuery);
BENCHMARK_MAIN();
