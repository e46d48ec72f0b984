#pragma once
// The one error type of configuration loading.

#include <string>

#include "util/error.hpp"

namespace korvane {

class ConfigError {
public:
    enum class Kind { Read, Parse, Validation };

    ConfigError() = default;
    // The file could not be read; `io_error` is the operating system's error text.
    static ConfigError read(std::string io_error) { return ConfigError(Kind::Read, std::move(io_error)); }
    // The text did not read into the model; `reader_error` is the reader's report.
    static ConfigError parse(std::string reader_error) { return ConfigError(Kind::Parse, std::move(reader_error)); }
    // A validation rule failed; `message` is that rule's message.
    static ConfigError validation(std::string message) { return ConfigError(Kind::Validation, std::move(message)); }

    Kind kind() const { return kind_; }
    // The carried value's own text (I/O error, reader report or validation message).
    const std::string& detail() const { return detail_; }
    // "Failed to read config file: {}", "Failed to parse config: {}", "Invalid configuration: {}".
    std::string message() const;
    // Kind name with the carried value in parentheses, e.g. Validation("...").
    std::string debug() const;
    // The displayed form with the carried value as its cause (Read and Parse only).
    Error to_error() const;
    operator Error() const { return to_error(); }  // NOLINT(implicit): travels up as korvane::Error

private:
    ConfigError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_ = Kind::Validation;
    std::string detail_;
};

template <class T = void>
using ConfigResult = Expected<T, ConfigError>;

}  // namespace korvane
