#pragma once
// The error value that travels up to the process entry: an outermost message
// with the chain of its causes, outermost first.

#include <string>
#include <utility>
#include <vector>

#include "util/expected.hpp"

namespace korvane {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // Wraps this error under a new outermost message, keeping it as the first cause.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    // "Error: " report of the process entry: message, then a blank line,
    // "Caused by:" and the causes (numbered when there are two or more).
    std::string report() const;

    // message and causes joined by ": " for single-line contexts such as logs.
    std::string to_string() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T = void>
using Result = Expected<T, Error>;

inline Unexpected<Error> fail(std::string message) { return Unexpected<Error>(Error(std::move(message))); }
inline Unexpected<Error> fail(Error e) { return Unexpected<Error>(std::move(e)); }

}  // namespace korvane
