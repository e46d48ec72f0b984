#include "protocol/http.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {

// At least three words, split at runs of Unicode white space, the third
// beginning with "HTTP/". The line is valid UTF-8.
bool request_line_words_ok(std::string_view line) {
    std::string_view words[3];
    int count = 0;
    std::size_t i = 0;
    while (i < line.size() && count < 3) {
        std::size_t j = i;
        while (j < line.size()) {
            std::size_t k = j;
            if (is_unicode_space(utf8::decode(line, k))) break;
            j = k;
        }
        if (j > i) words[count++] = line.substr(i, j - i);
        // Skip the white space that ended the word.
        i = j;
        while (i < line.size()) {
            std::size_t k = i;
            if (!is_unicode_space(utf8::decode(line, k))) break;
            i = k;
        }
    }
    return count == 3 && words[2].starts_with("HTTP/");
}

}  // namespace

bool is_http_request_line(std::string_view line) { return utf8::is_valid(line) && request_line_words_ok(line); }

std::optional<std::string_view> find_http_host(Bytes payload) {
    if (payload.size() < 3) return std::nullopt;
    const std::string_view text = as_text(payload);
    bool method = false;
    for (auto m : HTTP_METHODS) {
        if (text.starts_with(m)) {
            method = true;
            break;
        }
    }
    if (!method) return std::nullopt;
    const auto line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    // Whole-payload UTF-8 is checked only once the cheap tests passed.
    if (!utf8::is_valid(payload)) return std::nullopt;

    if (!request_line_words_ok(text.substr(0, line_end))) return std::nullopt;

    static constexpr std::string_view kHost = "\r\nHost: ";
    static constexpr std::string_view kHostLower = "\r\nhost: ";
    auto pos = text.find(kHost);
    if (pos == std::string_view::npos) pos = text.find(kHostLower);
    if (pos == std::string_view::npos) return std::nullopt;
    const std::size_t start = pos + kHost.size();
    auto end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    return trim_unicode_space(text.substr(start, end - start));
}

}  // namespace korvane::protocol
