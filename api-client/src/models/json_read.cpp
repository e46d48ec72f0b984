/*
 * Parses JSON strictly by driving the library's SAX parser through StrictSax, which forwards every
 * event to the library's DOM builder. Along the way it tracks a JSON-pointer path, refuses
 * duplicate keys and nesting beyond 128 levels, and records each value's end position in
 * JsonDoc::ends. Positions come from CountingIter, which writes the parser's read pointer into a
 * shared cursor on every advance; StrictSax turns that offset into line and column through
 * line_col. Model readers later use JsonDoc::error_at to attach those positions to their own
 * messages. The file also holds the debug and description renderings of values, UUID parsing and a
 * checked 32-bit integer read.
 */
#include "api-client/src/models/json_read.hpp"

#include <cctype>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace korvane::api {

namespace {

// Iterator over the input that publishes how far the parser has read.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // cursor points at a pointer owned by parse_strict, which StrictSax reads to learn the
    // parser's position.
    const char* p = nullptr;
    const char** cursor = nullptr;

    reference operator*() const { return *p; }
    // Publishing on each advance means that when a SAX callback fires, *cursor is just past the
    // last character the parser consumed.
    CountingIter& operator++() {
        ++p;
        *cursor = p;
        return *this;
    }
    CountingIter operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }
    // Only positions are compared; this is how the parser detects reaching the end iterator.
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return {line, col};
}

// Escapes a key as a JSON pointer token, so key "a/b" becomes "a~1b" and "x~y" becomes "x~0y".
std::string escape_pointer_token(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Limit on open arrays and objects; enter refuses the 129th nested container.
constexpr std::size_t MAX_DEPTH = 128;

class StrictSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The DOM builder is made without exceptions, so its failures come back as false instead of
    // throwing.
    StrictSax(Json& root, std::string_view text, const char** cursor, JsonDoc& doc)
        : dom_(root, false), text_(text), cursor_(cursor), doc_(doc) {}

    // Each scalar is a value of its own: its path segment is added before the DOM event and its
    // end position stored after it.
    bool null() { return scalar([&] { return dom_.null(); }); }
    bool boolean(bool v) { return scalar([&] { return dom_.boolean(v); }); }
    bool number_integer(number_integer_t v) { return scalar([&] { return dom_.number_integer(v); }); }
    bool number_unsigned(number_unsigned_t v) { return scalar([&] { return dom_.number_unsigned(v); }); }
    bool number_float(number_float_t v, const string_t& s) { return scalar([&] { return dom_.number_float(v, s); }); }
    bool string(string_t& v) { return scalar([&] { return dom_.string(v); }); }
    bool binary(binary_t& v) { return scalar([&] { return dom_.binary(v); }); }

    // The depth check runs before begin_value, so a refused container leaves the path untouched.
    // The frame's path_len includes this container's own segment, so its children extend from it.
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        begin_value();
        frames_.push_back(Frame{true, {}, 0, path_.size(), {}});
        return dom_.start_object(n);
    }
    // Duplicates are found per object by exact byte comparison, so {"a":1,"a":2} fails at the
    // second "a". error_ is set before returning false, which makes parse_strict report this
    // message rather than a generic one.
    bool key(string_t& k) {
        auto& f = frames_.back();
        if (!f.keys.insert(k).second) {
            error_ = JsonError{fmt::format("duplicate field `{}`", k), 0, 0};
            auto [l, c] = here();
            error_->line = l;
            error_->column = c;
            return false;
        }
        // Kept escaped because begin_value uses it as the pointer segment of the member's value.
        f.pending_key = escape_pointer_token(k);
        return dom_.key(k);
    }
    bool end_object() {
        end_container();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        begin_value();
        frames_.push_back(Frame{false, {}, 0, path_.size(), {}});
        return dom_.start_array(n);
    }
    bool end_array() {
        end_container();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: msg"
        auto colon = what.find(": ");
        std::string msg = colon == std::string::npos ? what : what.substr(colon + 2);
        auto [l, c] = here();
        error_ = JsonError{msg, l, c};
        return false;
    }

    // Set by the first failing callback; parse_strict prefers it to the parser's boolean result.
    std::optional<JsonError> error_;

private:
    // One per open container: next_index numbers array elements, path_len is the container's own
    // path length, and pending_key is the escaped key whose value comes next.
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::size_t next_index;
        std::size_t path_len;
        std::string pending_key;
    };

    // Nesting is bounded as in common JSON readers: deeper documents are
    // refused instead of costing memory for every level's path.
    bool enter() {
        if (frames_.size() < MAX_DEPTH) return true;
        auto [l, c] = here();
        error_ = JsonError{"recursion limit exceeded", l, c};
        return false;
    }

    // The offset is how far the parser's iterator has moved from the start of the text.
    std::pair<std::size_t, std::size_t> here() const {
        return line_col(text_, static_cast<std::size_t>(*cursor_ - text_.data()));
    }

    // Extends the path by the segment of the value that starts now.
    void begin_value() {
        // The root value gets no segment, so its pointer is "", which is what error_at is called
        // with for the root.
        if (frames_.empty()) return;
        auto& f = frames_.back();
        // Truncating to the container's length first drops the previous sibling's segment. For
        // example, element 1 of the root array gets "/1", and its member "port" gets "/1/port".
        path_.resize(f.path_len);
        path_ += '/';
        if (f.object) path_ += f.pending_key;
        else path_ += std::to_string(f.next_index++);
    }
    void end_value() {
        // Stores the position just after the value under its pointer, then cuts the path back to
        // the enclosing container.
        doc_.ends[path_] = here();
        if (!frames_.empty()) path_.resize(frames_.back().path_len);
    }
    // The frame is popped before end_value, so end_value cuts the path back to the parent's length
    // rather than this container's.
    void end_container() {
        auto len = frames_.back().path_len;
        frames_.pop_back();
        path_.resize(len);
        end_value();
    }
    template <class F>
    bool scalar(F&& f) {
        begin_value();
        bool ok = f();
        end_value();
        return ok;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::string_view text_;
    const char** cursor_;
    JsonDoc& doc_;
    std::vector<Frame> frames_;
    std::string path_;
};

}  // namespace

std::string JsonError::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

std::string JsonError::display() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// A pointer with no recorded end gives position 0, 0.
JsonError JsonDoc::error_at(const std::string& pointer, std::string message) const {
    auto it = ends.find(pointer);
    if (it == ends.end()) return JsonError{std::move(message), 0, 0};
    return JsonError{std::move(message), it->second.first, it->second.second};
}

Expected<JsonDoc, JsonError> parse_strict(std::string_view text) {
    JsonDoc doc;
    const char* cursor = text.data();
    StrictSax sax(doc.value, text, &cursor, doc);
    CountingIter first{text.data(), &cursor};
    CountingIter last{text.data() + text.size(), &cursor};
    // The true argument selects strict mode, so anything but white space after the value is a
    // parse error.
    bool ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    // When the parser fails without any callback setting error_, a generic "invalid JSON" with no
    // position is returned.
    if (!ok || sax.error_) {
        if (sax.error_) return Unexpected(*sax.error_);
        return Unexpected(JsonError{"invalid JSON", 0, 0});
    }
    return doc;
}

std::string describe_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        // Signed and unsigned integers are read as their own types, so a value such as
        // 18446744073709551615 prints unchanged.
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", Json(v).dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {
std::string debug_json_at(const Json& v, int depth);
}

std::string debug_json(const Json& v) { return debug_json_at(v, 0); }

namespace {
std::string debug_json_at(const Json& v, int depth) {
    // Containers at depth 64 or more are abbreviated, which bounds the recursion; scalars are
    // printed at any depth.
    if (depth >= 64 && (v.is_array() || v.is_object())) return v.is_array() ? "Array [..]" : "Object {..}";
    switch (v.type()) {
        case Json::value_t::null: return "Null";
        case Json::value_t::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "Number(" + v.dump() + ")";
        case Json::value_t::string: return "String(" + debug_quote(v.get_ref<const std::string&>()) + ")";
        case Json::value_t::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                out += debug_json_at(e, depth + 1);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += debug_quote(k) + ": " + debug_json_at(e, depth + 1);
            }
            return out + "}";
        }
        default: return "Null";
    }
}
}  // namespace

// Only the 36-character hyphenated form is accepted, so 32 bare hex digits or braced text are
// refused; upper-case hex letters come back lowered.
std::optional<std::string> parse_uuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 36; ++i) {
        char c = text[i];
        bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_at) {
            if (c != '-') return std::nullopt;
            out += '-';
            continue;
        }
        // The cast to unsigned char keeps isxdigit and tolower defined for bytes above 0x7f.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Unsigned values are checked only against INT32_MAX, signed ones against both bounds. For
// example, 2147483648 gives "invalid value: integer `2147483648`, expected i32", while 1.5 or "5"
// gives "invalid type".
Expected<std::int32_t, std::string> read_i32(const Json& v) {
    if (v.is_number_integer()) {
        bool in_range;
        if (v.is_number_unsigned()) in_range = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX);
        else in_range = v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
        if (!in_range) return Unexpected(fmt::format("invalid value: {}, expected i32", describe_unexpected(v)));
        // Any value reaching here fits in 32 bits, so reading it as int64 and narrowing is exact.
        return static_cast<std::int32_t>(v.get<std::int64_t>());
    }
    return Unexpected(fmt::format("invalid type: {}, expected i32", describe_unexpected(v)));
}

}  // namespace korvane::api
