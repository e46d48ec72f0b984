/*
 * Formats ConfigError for display, for debugging and for the program's general Error type: message
 * puts a prefix chosen by kind before the detail, debug names the kind and quotes the detail, and
 * to_error attaches the detail as a cause for Read and Parse.
 */
#include "config/error.hpp"

#include "util/debug_quote.hpp"

namespace korvane {

std::string ConfigError::message() const {
    switch (kind_) {
        case Kind::Read: return "Failed to read config file: " + detail_;
        case Kind::Parse: return "Failed to parse config: " + detail_;
        // Validation breaks out to the final return, which also answers for a kind outside the
        // enum.
        case Kind::Validation: break;
    }
    return "Invalid configuration: " + detail_;
}

std::string ConfigError::debug() const {
    const char* name = kind_ == Kind::Read ? "Read" : kind_ == Kind::Parse ? "Parse" : "Validation";
    return std::string(name) + "(" + debug_quote(detail_, QuoteStyle::NonPrinting) + ")";
}

Error ConfigError::to_error() const {
    if (kind_ == Kind::Validation) return Error(message());
    return Error(message(), {detail_});
}

}  // namespace korvane
