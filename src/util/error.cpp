/*
 * Builds and prints cause chains: context moves the current message to the front of the causes
 * under a new outer one, report renders the chain over several lines and to_string on one.
 */
#include "util/error.hpp"

#include <fmt/format.h>

namespace korvane {

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& c : causes_) causes.push_back(std::move(c));
    return Error(std::move(outer), std::move(causes));
}

std::string Error::report() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    " + causes_.front();
    } else {
        // Numbered from 0, right-aligned in five columns: "    0: disk full".
        for (std::size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n{:>5}: {}", i, causes_[i]);
    }
    return out;
}

std::string Error::to_string() const {
    std::string out = message_;
    for (const auto& c : causes_) out += ": " + c;
    return out;
}

}  // namespace korvane
