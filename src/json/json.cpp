#include "json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <numeric>
#include <span>

#include "jsonescape.hpp"
#include "textfmt.hpp"

namespace json {

// The parser checks the text only as it builds, so the scan must not trust it: an
// object's members are counted at the colon after a key that opened the object or
// followed a comma, an array's values at each comma after a value. Exact for valid
// JSON; hostile text reserves no more than valid text of its size would take.
std::vector<size_t> detail::containerSizes(std::string_view text, size_t maxDepth) {
    struct Open {
        size_t index;  // into sizes
        bool object;
    };
    std::vector<size_t> sizes;
    std::vector<Open> open;
    auto afterValue = [](char c) { return c != ',' && c != ':' && c != '[' && c != '{'; };
    // The last two characters outside strings and white space; a string counts as '"'.
    char last = 0, beforeLast = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case ' ': case '\t': case '\n': case '\r': continue;
            case '"':
                for (++i; i < text.size() && text[i] != '"'; ++i) i += text[i] == '\\';
                break;
            case '[': case '{':
                if (open.size() >= maxDepth) return sizes;
                open.push_back({sizes.size(), c == '{'});
                sizes.push_back(0);
                break;
            case ':':
                if (!open.empty() && open.back().object && last == '"' && (beforeLast == '{' || beforeLast == ','))
                    ++sizes[open.back().index];
                break;
            case ',':
                if (!open.empty() && !open.back().object && afterValue(last)) ++sizes[open.back().index];
                break;
            case ']': case '}':
                if (open.empty()) return sizes;
                if (!open.back().object && afterValue(last)) ++sizes[open.back().index];
                open.pop_back();
                break;
        }
        beforeLast = last;
        last = c;
    }
    return sizes;
}

namespace {

using Members = Value::object_t::Container;
using Repeat = std::pair<size_t, size_t>;  // a key's first position, a later one

// Narrow objects, by far the most common, are checked pair by pair.
constexpr size_t scanUpTo = 16;

std::vector<Repeat> repeatsByScan(const Members& members) {
    std::vector<Repeat> repeats;
    for (size_t later = 1; later < members.size(); ++later)
        for (size_t first = 0; first < later; ++first)
            if (members[first].first == members[later].first) {
                repeats.emplace_back(first, later);
                break;
            }
    return repeats;
}

// An entry holds the high half of a key's hash and the member's position in its
// low half, so sorted entries bring equal keys together in the order they came.
// (No object of 2^32 members fits in memory: each takes 48 bytes.)
constexpr uint64_t positionBits = 0xFFFFFFFF;

uint64_t keyTag(const std::string& key) { return static_cast<uint64_t>(std::hash<std::string>{}(key)) & ~positionBits; }

// The entries of all members, sorted: split by the tag's top byte in one pass,
// then each part sorted while it is small enough to stay in cache. Random access
// across a wide object's table would cost a cache miss per member. Keys are hashed
// twice, for counting and for placing: cheaper than a second table of that size.
std::vector<uint64_t> sortedKeyEntries(const Members& members) {
    std::array<size_t, 257> partStart{};
    for (const auto& m : members) ++partStart[(keyTag(m.first) >> 56) + 1];
    std::partial_sum(partStart.begin(), partStart.end(), partStart.begin());
    std::vector<uint64_t> entries(members.size());
    auto next = partStart;
    for (size_t i = 0; i < members.size(); ++i) {
        uint64_t tag = keyTag(members[i].first);
        entries[next[tag >> 56]++] = tag | i;
    }
    for (size_t part = 0; part < 256; ++part)
        std::sort(entries.begin() + static_cast<ptrdiff_t>(partStart[part]),
                  entries.begin() + static_cast<ptrdiff_t>(partStart[part + 1]));
    return entries;
}

// Within a run of equal tags, keys are grouped by their text (hashes can collide,
// by chance or by design), each group in position order.
void addRepeatsOfRun(const Members& members, std::span<const uint64_t> run, std::vector<Repeat>& repeats) {
    std::vector<size_t> positions;
    for (uint64_t e : run) positions.push_back(e & positionBits);
    std::ranges::sort(positions, [&](size_t a, size_t b) {
        return std::tie(members[a].first, a) < std::tie(members[b].first, b);
    });
    for (size_t i = 1, first = positions[0]; i < positions.size(); ++i) {
        if (members[positions[i]].first == members[first].first) repeats.emplace_back(first, positions[i]);
        else first = positions[i];
    }
}

std::vector<Repeat> repeatsBySort(const Members& members) {
    std::vector<uint64_t> entries = sortedKeyEntries(members);
    std::vector<Repeat> repeats;
    for (size_t i = 0, end; i < entries.size(); i = end) {
        uint64_t tag = entries[i] & ~positionBits;
        for (end = i + 1; end < entries.size() && (entries[end] & ~positionBits) == tag; ++end) {}
        if (end - i > 1) addRepeatsOfRun(members, std::span(entries).subspan(i, end - i), repeats);
    }
    return repeats;
}

// A repeated key keeps its first place and takes the last value; the later
// members go. Members cannot be assigned (their keys are const), so the ones that
// stay are rebuilt in place, as the object type itself does on erase.
void keepFirstPlaceLastValue(Members& members) {
    std::vector<Repeat> repeats = members.size() <= scanUpTo ? repeatsByScan(members) : repeatsBySort(members);
    if (repeats.empty()) return;
    std::ranges::sort(repeats, {}, &Repeat::second);
    for (auto [first, later] : repeats) members[first].second = std::move(members[later].second);
    size_t kept = 0;
    auto repeat = repeats.begin();
    for (size_t i = 0; i < members.size(); ++i) {
        if (repeat != repeats.end() && repeat->second == i) {
            ++repeat;
            continue;
        }
        if (kept != i) {
            std::destroy_at(&members[kept]);
            std::construct_at(&members[kept], std::move(members[i]));
        }
        ++kept;
    }
    while (members.size() > kept) members.pop_back();
}

// Builds a Value from parser events, bounding the nesting depth and optionally
// holding non-integer numbers as their exact source text. Containers are reserved
// from a hint so members never move: moving an object's members would copy their
// keys and values.
class Builder {
public:
    Builder(const ParseOptions& opts, std::vector<size_t> sizes) : opts_(opts), sizes_(std::move(sizes)) {}

    bool null() { return add(nullptr); }
    bool boolean(bool b) { return add(b); }
    bool number_integer(Value::number_integer_t n) { return add(n); }
    bool number_unsigned(Value::number_unsigned_t n) { return add(n); }
    bool number_float(Value::number_float_t f, const std::string& text) {
        if (opts_.keepNumberText) return add(Value::binary(Value::binary_t::container_type(text.begin(), text.end())));
        return add(f);
    }
    bool string(std::string& s) { return add(std::move(s)); }
    bool binary(Value::binary_t& b) { return add(std::move(b)); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        keepFirstPlaceLastValue(stack_.back()->get_ref<Value::object_t&>());
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view msg = ex.what();
        if (size_t p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string_view::npos) msg.remove_prefix(p + 2);
        if (size_t p = msg.find("; last read: "); !opts_.quoteText && p != std::string_view::npos) msg = msg.substr(0, p);
        error_ = std::string(msg);
        return false;
    }

    Value root;
    std::string error_;

private:
    Value* add(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        Members& members = top.get_ref<Value::object_t&>();
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }
    bool open(Value v) {
        if (stack_.size() >= opts_.maxDepth) {
            error_ = fmt::format("exceeded max depth of {}", opts_.maxDepth);
            return false;
        }
        Value* opened = add(std::move(v));
        size_t size = opened_ < sizes_.size() ? sizes_[opened_] : 0;
        ++opened_;
        if (opened->is_array()) opened->get_ref<Value::array_t&>().reserve(size);
        else opened->get_ref<Value::object_t&>().reserve(size);
        stack_.push_back(opened);
        return true;
    }

    const ParseOptions& opts_;
    std::vector<size_t> sizes_;
    size_t opened_ = 0;
    std::vector<Value*> stack_;
    std::string key_;
};

class Printer {
public:
    Printer(std::string& out, const WriteOptions& opts) : out_(out), opts_(opts) {}

    void value(const Value& v, int depth) {
        switch (v.type()) {
            case Value::value_t::object: object(v, depth); break;
            case Value::value_t::array: array(v, depth); break;
            case Value::value_t::string: appendQuoted(out_, v.get_ref<const std::string&>()); break;
            case Value::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case Value::value_t::number_integer: out_ += std::to_string(v.get<int64_t>()); break;
            case Value::value_t::number_unsigned: out_ += std::to_string(v.get<uint64_t>()); break;
            case Value::value_t::number_float: out_ += formatNumber(v.get<double>()); break;
            case Value::value_t::binary: {
                const auto& text = v.get_binary();
                out_.append(text.begin(), text.end());
                break;
            }
            default: out_ += "null";
        }
    }

private:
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
        std::vector<std::pair<const std::string*, const Value*>> members;
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (opts_.sortKeys) {
            std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out_ += ',';
            newline(depth + 1);
            appendQuoted(out_, *members[i].first);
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
    opts.maxDepth = std::min(opts.maxDepth, maxNesting);
    // The parser would skip a byte-order mark; JSON text must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return failf("parse error at line 1, column 1: unexpected byte-order mark");
    Builder builder(opts, detail::containerSizes(text, opts.maxDepth));
    ReleasedAtExit partial(builder.root);  // what is left of it when reading fails
    bool ok = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, !opts.ignoreTrailing);
    if (!ok) return fail(Error(builder.error_.empty() ? "invalid JSON" : builder.error_));
    return std::move(builder.root);
}

void release(Value& v) noexcept {
    // Parsed values nest no deeper than this; a deeper part goes the library's way.
    std::array<Value*, maxNesting + 2> path;
    size_t depth = 0;
    path[depth++] = &v;
    auto lastChild = [](Value& c) -> Value* {
        if (c.is_array() && !c.empty()) return &c.get_ref<Value::array_t&>().back();
        if (c.is_object() && !c.empty()) return &c.get_ref<Value::object_t&>().back().second;
        return nullptr;
    };
    while (depth > 0) {
        Value& top = *path[depth - 1];
        Value* last = lastChild(top);
        if (!last) {
            --depth;
            continue;
        }
        if (lastChild(*last) && depth < path.size()) {
            path[depth++] = last;
            continue;
        }
        // An empty container or a scalar: destroying it allocates nothing.
        if (top.is_array()) top.get_ref<Value::array_t&>().pop_back();
        else top.get_ref<Value::object_t&>().pop_back();
    }
    v = nullptr;
}

std::string write(const Value& v, WriteOptions opts) {
    std::string out;
    Printer(out, opts).value(v, 0);
    return out;
}

namespace {

// The shortest digits that read back as f, laid out without an exponent: a plain
// fixed form would spell out every digit of a large whole number
// (18446744073709551616 where 18446744073709552000 reads back the same).
std::string shortestFixed(double f) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = sci.find('e');
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c >= '0' && c <= '9') digits += c;
    std::string out = f < 0 ? "-" : "";
    if (exp10 < 0) return out + "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    auto whole = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

std::string formatNumber(double f) {
    if (!std::isfinite(f)) return "null";
    double a = std::fabs(f);
    if (a == 0) return std::signbit(f) ? "-0" : "0";
    if (a >= 1e-6 && a < 1e21) return shortestFixed(f);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // "1e-07" reads better as "1e-7".
    if (size_t n = s.size(); n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
}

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

Error typeError(const Value& got, std::string_view want, std::string_view where) {
    if (where.empty()) return errorf("json: cannot unmarshal {} into a value of type {}", typeName(got), want);
    return errorf("json: cannot unmarshal {} into field {} of type {}", typeName(got), quote(where), want);
}

double Scalar::asDouble() const {
    switch (kind) {
        case Kind::Int: return static_cast<double>(integer);
        case Kind::Uint: return static_cast<double>(unsignedInteger);
        default: return number;
    }
}

Value Scalar::value() const {
    switch (kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return boolean;
        case Kind::Int: return integer;
        case Kind::Uint: return unsignedInteger;
        case Kind::Double: return number;
        case Kind::String: return std::string(text);
    }
    return nullptr;
}

std::optional<Scalar> scalarOf(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return Scalar{};
        case Value::value_t::boolean: return Scalar{.kind = Scalar::Kind::Bool, .boolean = v.get<bool>()};
        case Value::value_t::number_integer: return Scalar{.kind = Scalar::Kind::Int, .integer = v.get<int64_t>()};
        case Value::value_t::number_unsigned:
            return Scalar{.kind = Scalar::Kind::Uint, .unsignedInteger = v.get<uint64_t>()};
        case Value::value_t::number_float: return Scalar{.kind = Scalar::Kind::Double, .number = v.get<double>()};
        case Value::value_t::string: return Scalar{.kind = Scalar::Kind::String, .text = v.get_ref<const std::string&>()};
        default: return std::nullopt;
    }
}

// A value built in the program may hold an infinity, which no JSON text can.
bool ScalarRule<double>::take(const Scalar& s, double& out) {
    if (!s.isNumber() || !std::isfinite(s.asDouble())) return false;
    out = s.asDouble();
    return true;
}

size_t KeyPicks::pick(std::string_view k) {
    const size_t n = names.size();
    size_t field = n;
    bool exact = false;
    // Keys mostly come in the order of the fields: the one after the last is tried first.
    if (next < n && names[next] == k) field = next, exact = true;
    for (size_t i = 0; i < n && !exact; ++i) {
        if (names[i] == k) field = i, exact = true;
        else if (field == n && equalFold(names[i], k)) field = i;
    }
    if (field == n) return n;
    next = field + 1;
    Field& f = fields[field];
    if (!exact) {
        if (f.exactSeen || (f.folded && f.foldedKey != k)) return n;
        if (!f.folded) f.foldedKey.assign(k);
        f.folded = true;
    }
    f.exactSeen |= exact;
    return field;
}

const Value* findKey(const Value& obj, std::string_view name) {
    const std::array names{name};
    KeyMatcher matcher(names);
    const Value* picked = nullptr;
    for (const auto& [key, value] : obj.get_ref<const Value::object_t&>()) {
        if (matcher.key(key) == 0) picked = &value;
    }
    return picked;
}

}  // namespace json
