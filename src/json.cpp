/*
 * Turns JSON text into Value trees and back, and supplies lookups and error texts for decoding
 * them. parse drives Builder with the events of the nlohmann parser; Builder keeps a stack of open
 * containers and collects an object's members in a MemberList until the object closes. write walks
 * a finished tree with Printer. Both sides share one convention: a binary Value is the source text
 * of a number, stored by Builder under keepNumberText and given out unquoted by Printer and
 * typeName.
 */
#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "textfmt.hpp"

namespace json {

namespace {

// Bytes outside A-Z pass unchanged, so the result does not depend on the locale and UTF-8
// sequences stay whole.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

// An object's members while it is being built: plain pairs, so that growing the
// vector moves keys instead of copying them, with a key lookup that stays linear
// in time for wide objects. A repeated key keeps its first position and takes the
// last value.
class MemberList {
public:
    // Adds a member, or replaces the value of an earlier one with the same key;
    // returns where the value now lives.
    Value& add(std::string&& key, Value&& v) {
        // Appended before the check because indexLast compares and indexes the member in place.
        // With a:1, b:2 and a new a:3, position 2 is found to repeat position 0, which takes the
        // 3, and the append is undone. The returned reference holds only until the next add, which
        // may move the vector.
        members_.emplace_back(std::move(key), std::move(v));
        auto earlier = indexLast();
        if (!earlier) return members_.back().second;
        Value& slot = members_[*earlier].second;
        slot = std::move(members_.back().second);
        members_.pop_back();
        return slot;
    }

    // Moves the members into the object they belong to.
    void moveInto(Value& object) {
        auto& target = object.get_ref<Value::object_t&>();
        // Reserved in full because the object's pairs have const keys, so growing would copy
        // members. emplace_back does not search for an existing key; add has already made the keys
        // unique.
        target.reserve(members_.size());
        for (auto& [k, v] : members_) target.emplace_back(std::move(k), std::move(v));
        members_.clear();
    }

private:
    // Up to this many members are compared pair by pair, and no table is allocated.
    static constexpr size_t scanUpTo = 16;

    // The position of an earlier member with the key of the last one; otherwise the
    // last member is indexed and nullopt returned.
    std::optional<size_t> indexLast() {
        size_t last = members_.size() - 1;
        if (slots_.empty()) {
            if (members_.size() <= scanUpTo) return scan(last);
            // Reached when a 17th member is appended: 4 * 17 = 68 gives a table of 128 slots. The
            // first 16 are known to differ, so the loop only inserts them; the last one is looked
            // up below.
            grow(4 * members_.size());
            for (size_t i = 0; i < last; ++i) findOrInsert(i);
        }
        if (auto earlier = findOrInsert(last)) return earlier;
        // Keeps the table at most half full, so findOrInsert's endless loop always meets a free
        // slot. With 128 slots the 65th member doubles it to 256.
        if (2 * members_.size() > slots_.size()) grow(2 * slots_.size());
        return std::nullopt;
    }

    std::optional<size_t> scan(size_t last) const {
        for (size_t i = 0; i < last; ++i)
            if (members_[i].first == members_[last].first) return i;
        return std::nullopt;
    }

    // A slot holds the high half of the key's hash, which also picks its bucket,
    // and the member's position + 1 in its low half (0: free). Mismatches rarely
    // cost a visit to the member, and growing needs no hashing.
    static constexpr uint64_t low = 0xFFFFFFFF;

    // Probes from the key's bucket onwards, wrapping at the end. A repeated key inserts nothing,
    // which lets add drop the last member without leaving a slot that points to it.
    std::optional<size_t> findOrInsert(size_t pos) {
        const std::string& key = members_[pos].first;
        uint64_t tag = std::hash<std::string>{}(key) & ~low;
        for (size_t i = bucket(tag);; i = (i + 1) & (slots_.size() - 1)) {
            uint64_t slot = slots_[i];
            if (slot == 0) {
                // The + 1 keeps the entry of position 0 from looking like a free slot when its tag
                // is 0.
                slots_[i] = tag | (pos + 1);
                return std::nullopt;
            }
            size_t other = (slot & low) - 1;
            // Different keys can share a tag, so equal tags still need the comparison of the full
            // text.
            if ((slot & ~low) == tag && members_[other].first == key) return other;
        }
    }

    // The mask stands in for a modulo and works only because grow keeps the slot count a power of
    // two.
    size_t bucket(uint64_t tag) const { return (tag >> 32) & (slots_.size() - 1); }

    void grow(size_t minSize) {
        size_t size = 64;
        while (size < minSize) size *= 2;
        // After the swap, old holds the previous entries and slots_ the larger, zeroed table. It
        // must come before the loop, as bucket reads the size of slots_. The entries are known to
        // differ, so each takes the first free slot without a look at its key.
        std::vector<uint64_t> old(size, 0);
        old.swap(slots_);
        for (uint64_t slot : old) {
            if (slot == 0) continue;
            size_t i = bucket(slot & ~low);
            while (slots_[i] != 0) i = (i + 1) & (size - 1);
            slots_[i] = slot;
        }
    }

    std::vector<std::pair<std::string, Value>> members_;
    // Empty while scanning is enough; otherwise its size is a power of two.
    std::vector<uint64_t> slots_;
};

// Builds a Value from parser events, bounding the nesting depth and optionally
// holding non-integer numbers as their exact source text.
class Builder {
public:
    explicit Builder(const ParseOptions& opts) : opts_(opts) {}

    // add returns a pointer that is never null, which converts to true and tells the parser to go
    // on.
    bool null() { return add(nullptr); }
    bool boolean(bool b) { return add(b); }
    bool number_integer(Value::number_integer_t n) { return add(n); }
    bool number_unsigned(Value::number_unsigned_t n) { return add(n); }
    // Besides fractions and exponents, this receives whole numbers too large for 64 bits, which
    // the parser reports as floating point.
    bool number_float(Value::number_float_t f, const std::string& text) {
        if (opts_.keepNumberText) return add(Value::binary(Value::binary_t::container_type(text.begin(), text.end())));
        return add(f);
    }
    bool string(std::string& s) { return add(std::move(s)); }
    // Required by the parser's interface but raised only for binary formats, so in a parsed tree a
    // binary value always comes from number_float.
    bool binary(Value::binary_t& b) { return add(std::move(b)); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(std::string& k) {
        // One pending key serves all depths, since add consumes it before another arrives: in
        // {"a":{"b":1}}, "a" is moved out when the inner object opens, before "b" is seen.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view msg = ex.what();
        if (size_t p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string_view::npos) msg.remove_prefix(p + 2);
        error_ = std::string(msg);
        return false;
    }

    Value root;
    std::string error_;

private:
    // Puts v at the root, at the end of the open array or under the pending key, and returns where
    // it lives. Growth moves only siblings that are already closed, so the pointers held in stack_
    // stay valid.
    Value* add(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        return &top.members.add(std::move(key_), std::move(v));
    }
    bool open(Value v) {
        // Checked before anything is added: with a maxDepth of 2, [[1]] passes and a third bracket
        // fails. The parser then stops without calling parse_error, so this message is the one
        // reported.
        if (stack_.size() >= opts_.maxDepth) {
            error_ = fmt::format("exceeded max depth of {}", opts_.maxDepth);
            return false;
        }
        // Added before the push, while the parent is still on top of the stack.
        Value* opened = add(std::move(v));
        stack_.push_back({opened, {}});
        return true;
    }
    bool close() {
        Frame& top = stack_.back();
        // Until this point the object in the tree is empty; its members wait in the frame.
        if (top.value->is_object()) top.members.moveInto(*top.value);
        stack_.pop_back();
        return true;
    }

    struct Frame {
        // Points into root or into the storage of the enclosing frame's container.
        Value* value;
        MemberList members;  // unused for arrays
    };

    // Only a reference, so the options must outlive the builder; parse passes its own by-value
    // copy.
    const ParseOptions& opts_;
    std::vector<Frame> stack_;
    std::string key_;
};

void writeString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // decodeRune moves i past what it read, so this branch does not advance it. Invalid bytes
        // become the escape of U+FFFD; U+2028 and U+2029 are escaped because older JavaScript
        // treats them as line ends inside a string.
        if (c >= 0x80) {
            size_t start = i;
            int32_t r = decodeRune(s, i);
            if (r < 0) out += "\\ufffd";
            else if (r == 0x2028 || r == 0x2029) out += r == 0x2028 ? "\\u2028" : "\\u2029";
            else out.append(s.substr(start, i - start));
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<': case '>': case '&':
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Appends to out_ by recursion, one level per nested container, so the depth of the tree is also
// the depth of the call stack.
class Printer {
public:
    Printer(std::string& out, const WriteOptions& opts) : out_(out), opts_(opts) {}

    void value(const Value& v, int depth) {
        switch (v.type()) {
            case Value::value_t::object: object(v, depth); break;
            case Value::value_t::array: array(v, depth); break;
            case Value::value_t::string: writeString(out_, v.get_ref<const std::string&>()); break;
            case Value::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case Value::value_t::number_integer: out_ += std::to_string(v.get<int64_t>()); break;
            case Value::value_t::number_unsigned: out_ += std::to_string(v.get<uint64_t>()); break;
            case Value::value_t::number_float: out_ += formatNumber(v.get<double>()); break;
            // The bytes go out without quotes or escapes, which restores the number exactly as it
            // was read.
            case Value::value_t::binary: {
                const auto& text = v.get_binary();
                out_.append(text.begin(), text.end());
                break;
            }
            default: out_ += "null";
        }
    }

private:
    // With no indent the output stays on one line. Otherwise depth 2 at an indent of 2 starts the
    // new line with 4 spaces.
    void newline(int depth) {
        if (opts_.indent <= 0) return;
        out_ += '\n';
        out_.append(static_cast<size_t>(depth * opts_.indent), ' ');
    }

    void object(const Value& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        // Pointers are sorted, not the members, so v stays untouched and no value is copied.
        std::vector<std::pair<const std::string*, const Value*>> members;
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (opts_.sortKeys) {
            // Byte order: "Z" comes before "a". The option applies at every level, since value
            // recurses with the same opts_.
            std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out_ += ',';
            newline(depth + 1);
            writeString(out_, *members[i].first);
            out_ += opts_.indent > 0 ? ": " : ":";
            value(*members[i].second, depth + 1);
        }
        newline(depth);
        out_ += '}';
    }

    void array(const Value& v, int depth) {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            value(item, depth + 1);
        }
        newline(depth);
        out_ += ']';
    }

    std::string& out_;
    const WriteOptions& opts_;
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions opts) {
    // The parser would skip a byte-order mark; JSON text must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return failf("parse error at line 1, column 1: unexpected byte-order mark");
    Builder builder(opts);
    // The last argument makes the parser insist on the end of input after the value; with
    // ignoreTrailing, {} followed by other text is accepted.
    bool ok = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, !opts.ignoreTrailing);
    if (!ok) return fail(Error(builder.error_.empty() ? "invalid JSON" : builder.error_));
    return std::move(builder.root);
}

std::string write(const Value& v, WriteOptions opts) {
    std::string out;
    Printer(out, opts).value(v, 0);
    return out;
}

std::string formatNumber(double f) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(f)) return "null";
    double a = std::fabs(f);
    // Plain digits from 1e-6 up to, but not including, 1e21; 0 is kept out of the test because it
    // is below 1e-6 too. The limits also keep the fixed form within buf, where 1e300 would need
    // 301 digits.
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    // to_chars writes at least two exponent digits, so 5e-7 arrives as 5e-07, and the 0 at n - 2 =
    // 3 is erased. 1e-100 has no 'e' four places from the end and stays.
    std::string s(buf, res.ptr);
    // "1e-07" reads better as "1e-7".
    if (size_t n = s.size(); exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
}

// Numbers are named with their value, so that an error shows what was found, such as "number 1.5".
std::string typeName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::object: return "object";
        case Value::value_t::array: return "array";
        case Value::value_t::string: return "string";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::null: return "null";
        case Value::value_t::number_float: return fmt::format("number {}", formatNumber(v.get<double>()));
        case Value::value_t::number_integer: return fmt::format("number {}", v.get<int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("number {}", v.get<uint64_t>());
        case Value::value_t::binary: return fmt::format("number {}", std::string(v.get_binary().begin(), v.get_binary().end()));
        default: return "value";
    }
}

// An empty where means the value as a whole and not one of its fields.
Error typeError(const Value& got, std::string_view want, std::string_view where) {
    if (where.empty()) return errorf("json: cannot unmarshal {} into a value of type {}", typeName(got), want);
    return errorf("json: cannot unmarshal {} into field {} of type {}", typeName(got), quote(where), want);
}

// Null succeeds and leaves out as it was. A number held as source text does not count as is_number
// and fails, so a tree to be decoded here must be parsed without keepNumberText.
Status Codec<double>::decode(const Value& v, double& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_number() || !std::isfinite(v.get<double>())) return fail(typeError(v, "float64", where));
    out = v.get<double>();
    return {};
}

// An exact match wins wherever it stands; otherwise the first key that differs only in ASCII case
// is taken. Among URL:1, Url:3 and url:2, "url" finds 2 and "uRL" finds 1. obj must be an object,
// and the result points into it, or is null when no key fits.
const Value* findKey(const Value& obj, std::string_view name) {
    const Value* folded = nullptr;
    for (const auto& [key, value] : obj.get_ref<const Value::object_t&>()) {
        if (key == name) return &value;
        if (!folded && equalFoldASCII(key, name)) folded = &value;
    }
    return folded;
}

}  // namespace json
