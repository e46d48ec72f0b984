// HTTP request names: a name is in its canonical form (reading it again
// changes nothing), an empty line first changes nothing, and a request
// naming two hosts is never named.
#include <string>

#include "fuzz_check.hpp"
#include "protocol/http.hpp"
#include "protocol/text.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto name = protocol::read_http_name(in);
    // Empty lines before the request line are skipped, as servers skip them.
    const std::string led = "\r\n" + std::string(reinterpret_cast<const char*>(data), size);
    require(protocol::read_http_name({reinterpret_cast<const std::uint8_t*>(led.data()), led.size()}) == name);
    if (!name) return 0;
    require(name->more.empty());
    if (name->kind == protocol::NameKind::Named) {
        const auto& n = name->name;
        require(protocol::canonical_host(n) == n);
        require(protocol::canonical_authority(n) == n || n.front() != '[');
        (void)protocol::escape_for_log(n);
    }
    // A second Host field added to a named request makes it ambiguous.
    if (name->kind == protocol::NameKind::Named) {
        const std::string text(reinterpret_cast<const char*>(data), size);
        const auto end = protocol::scan_request_line(text).end;
        std::string twice = text.substr(0, end + 2) + "Host: a.invalid\r\nHost: b.invalid\r\n" + text.substr(end + 2);
        const std::span<const std::uint8_t> t(reinterpret_cast<const std::uint8_t*>(twice.data()), twice.size());
        require(protocol::read_http_name(t)->kind == protocol::NameKind::Refused);
    }
    return 0;
}
