// JSON conventions of the program, in one place.
//
// Writing: keys in record field order (or byte order when asked), omit-when-empty
// fields left out, "<", ">", "&", U+2028 and U+2029 escaped, floats in the shortest
// form that reads back the same, compact or indented by two spaces.
// Reading: keys matched to fields regardless of letter case, unknown keys ignored,
// missing keys left zero, a value of the wrong JSON type an error.
//
// A record declares its fields once, in a static jsonFields() function; encoding,
// decoding and JSON Schema generation all come from that declaration.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace json {

using Value = nlohmann::ordered_json;

// The deepest nesting any text may have. Copying, comparing, writing and checking
// a value recurse once per level; this many levels fit a 1 MiB stack many times over.
inline constexpr size_t maxNesting = 512;

struct ParseOptions {
    bool ignoreTrailing = false;  // read one value and ignore what follows it
    bool keepNumberText = false;  // hold non-integer numbers as their source text
    bool quoteText = true;        // false: errors give the place, never the text there (it may be secret)
    size_t maxDepth = maxNesting;  // may be lowered, never raised past maxNesting
};
Result<Value> parse(std::string_view text, ParseOptions opts = {});

// Frees v's containers from the innermost out. The library's own destructor first
// moves a container's children into a list of their own: for a wide value read
// from outside, an allocation that can fail where nothing may throw.
void release(Value& v) noexcept;

// Releases a value as the scope ends.
class ReleasedAtExit {
public:
    explicit ReleasedAtExit(Value& v) : v_(v) {}
    ~ReleasedAtExit() { release(v_); }
    ReleasedAtExit(const ReleasedAtExit&) = delete;
    ReleasedAtExit& operator=(const ReleasedAtExit&) = delete;

private:
    Value& v_;
};

namespace detail {
// How many values each container in text holds, in the order the containers open,
// no deeper than maxDepth: the room parse reserves for each. Declared for tests.
std::vector<size_t> containerSizes(std::string_view text, size_t maxDepth);
}  // namespace detail

struct WriteOptions {
    int indent = 0;         // spaces per level; 0 writes compact JSON
    bool sortKeys = false;  // write every object's keys in byte order
};
std::string write(const Value& v, WriteOptions opts = {});
inline std::string compact(const Value& v) { return write(v); }
inline std::string indented(const Value& v) { return write(v, {.indent = 2}); }

// The shortest decimal form of f that reads back the same (exponent outside 1e-6..1e21).
std::string formatNumber(double f);
// The JSON type name of v, for error messages ("string", "number", "object", ...).
std::string typeName(const Value& v);

// ---- Records ----------------------------------------------------------------

inline constexpr bool omitEmpty = true;

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    bool omitWhenEmpty;
    std::string_view description;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, bool omitWhenEmpty = false,
                            std::string_view description = {}) {
    return {name, member, omitWhenEmpty, description};
}

template <class T>
concept Record = requires { T::jsonFields(); };

template <class M>
struct Codec;

Error typeError(const Value& got, std::string_view want, std::string_view where);

template <>
struct Codec<std::string> {
    static Value encode(const std::string& s) { return s; }
    static bool isEmpty(const std::string& s) { return s.empty(); }
    static Status decode(const Value& v, std::string& out, std::string_view where) {
        if (v.is_null()) return {};
        if (!v.is_string()) return fail(typeError(v, "string", where));
        out = v.get<std::string>();
        return {};
    }
    static Value schema() { return {{"type", "string"}}; }
};

template <>
struct Codec<int64_t> {
    static Value encode(int64_t n) { return n; }
    static bool isEmpty(int64_t n) { return n == 0; }
    static Status decode(const Value& v, int64_t& out, std::string_view where) {
        if (v.is_null()) return {};
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<int64_t>();
            return {};
        }
        if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
            out = static_cast<int64_t>(v.get<uint64_t>());
            return {};
        }
        return fail(typeError(v, "int64", where));
    }
    static Value schema() { return {{"type", "integer"}}; }
};

template <>
struct Codec<double> {
    static Value encode(double d) { return d; }
    static bool isEmpty(double d) { return d == 0; }
    static Status decode(const Value& v, double& out, std::string_view where);
    static Value schema() { return {{"type", "number"}}; }
};

template <>
struct Codec<bool> {
    static Value encode(bool b) { return b; }
    static bool isEmpty(bool b) { return !b; }
    static Status decode(const Value& v, bool& out, std::string_view where) {
        if (v.is_null()) return {};
        if (!v.is_boolean()) return fail(typeError(v, "bool", where));
        out = v.get<bool>();
        return {};
    }
    static Value schema() { return {{"type", "boolean"}}; }
};

template <>
struct Codec<Value> {
    static Value encode(const Value& v) { return v; }
    static bool isEmpty(const Value& v) { return v.is_null(); }
    static Status decode(const Value& v, Value& out, std::string_view) {
        out = v;
        return {};
    }
    static Value schema() { return Value::object(); }
};

template <>
struct Codec<std::map<std::string, std::string>> {
    using Map = std::map<std::string, std::string>;
    static Value encode(const Map& m) {
        Value obj = Value::object();
        for (const auto& [k, v] : m) obj[k] = v;
        return obj;
    }
    static bool isEmpty(const Map& m) { return m.empty(); }
    static Status decode(const Value& v, Map& out, std::string_view where) {
        if (v.is_null()) return {};
        if (!v.is_object()) return fail(typeError(v, "object", where));
        for (auto it = v.begin(); it != v.end(); ++it) RB_TRY(Codec<std::string>::decode(it.value(), out[it.key()], where));
        return {};
    }
    static Value schema() { return {{"type", "object"}}; }
};

template <class E>
struct Codec<std::vector<E>> {
    static Value encode(const std::vector<E>& list) {
        Value arr = Value::array();
        for (const auto& e : list) arr.push_back(Codec<E>::encode(e));
        return arr;
    }
    static bool isEmpty(const std::vector<E>& list) { return list.empty(); }
    static Status decode(const Value& v, std::vector<E>& out, std::string_view where) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_array()) return fail(typeError(v, "array", where));
        out.clear();
        out.reserve(v.size());
        for (const auto& item : v) {
            E e{};
            RB_TRY(Codec<E>::decode(item, e, where));
            out.push_back(std::move(e));
        }
        return {};
    }
    static Value schema() { return {{"type", {"null", "array"}}, {"items", Codec<E>::schema()}}; }
};

// A list that remembers whether it was null rather than empty.
template <class E>
struct Codec<std::optional<std::vector<E>>> {
    using List = std::optional<std::vector<E>>;
    static Value encode(const List& list) { return list ? Codec<std::vector<E>>::encode(*list) : Value(nullptr); }
    static bool isEmpty(const List& list) { return !list || list->empty(); }
    static Status decode(const Value& v, List& out, std::string_view where) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        std::vector<E> items;
        RB_TRY(Codec<std::vector<E>>::decode(v, items, where));
        out = std::move(items);
        return {};
    }
    static Value schema() { return Codec<std::vector<E>>::schema(); }
};

// Finds the member for key: an exact match first, then one that differs in letter case only.
const Value* findKey(const Value& obj, std::string_view name);

template <Record T>
struct Codec<T> {
    static Value encode(const T& rec) {
        Value obj = Value::object();
        std::apply([&](const auto&... f) { (encodeField(obj, rec, f), ...); }, T::jsonFields());
        return obj;
    }
    static bool isEmpty(const T&) { return false; }
    static Status decode(const Value& v, T& out, std::string_view where) {
        if (v.is_null()) return {};
        if (!v.is_object()) return fail(typeError(v, "object", where));
        Status st;
        std::apply([&](const auto&... f) { (void)((st = decodeField(v, out, f)) && ...); }, T::jsonFields());
        return st;
    }
    static Value schema() {
        Value props = Value::object();
        Value required = Value::array();
        std::apply([&](const auto&... f) { (schemaField(props, required, f), ...); }, T::jsonFields());
        Value s = {{"type", "object"}, {"properties", props}};
        if (!required.empty()) s["required"] = required;
        s["additionalProperties"] = false;
        return s;
    }

private:
    template <class M>
    static void encodeField(Value& obj, const T& rec, const Field<T, M>& f) {
        const M& value = rec.*(f.member);
        if (f.omitWhenEmpty && Codec<M>::isEmpty(value)) return;
        obj[std::string(f.name)] = Codec<M>::encode(value);
    }
    template <class M>
    static Status decodeField(const Value& obj, T& rec, const Field<T, M>& f) {
        const Value* v = findKey(obj, f.name);
        if (!v) return {};
        return Codec<M>::decode(*v, rec.*(f.member), f.name);
    }
    template <class M>
    static void schemaField(Value& props, Value& required, const Field<T, M>& f) {
        Value s = Codec<M>::schema();
        if (!f.description.empty()) s["description"] = std::string(f.description);
        props[std::string(f.name)] = std::move(s);
        if (!f.omitWhenEmpty) required.push_back(std::string(f.name));
    }
};

template <class T>
Value encode(const T& v) {
    return Codec<T>::encode(v);
}

template <class T>
Status decode(const Value& v, T& out) {
    return Codec<T>::decode(v, out, "");
}

template <class T>
Result<T> decodeAs(const Value& v) {
    T out{};
    RB_TRY(Codec<T>::decode(v, out, ""));
    return out;
}

template <class T>
Result<T> parseAs(std::string_view text, ParseOptions opts = {}) {
    Value v = RB_TRY(parse(text, opts));
    return decodeAs<T>(v);
}

// The JSON Schema of a type: records become closed object schemas, written out in full.
template <class T>
Value schema() {
    return Codec<T>::schema();
}

}  // namespace json
