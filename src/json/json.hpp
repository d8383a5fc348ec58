// JSON conventions of the program, in one place.
//
// Writing: keys in record field order (or byte order when asked), omit-when-empty
// fields left out, "<", ">", "&", U+2028 and U+2029 escaped, floats in the shortest
// form that reads back the same, compact or indented by two spaces.
// Reading: keys matched to fields regardless of letter case, unknown keys ignored,
// missing keys left zero, a value of the wrong JSON type an error.
//
// A record declares its fields once, in a static jsonFields() function (key, member,
// omit rule); the tree codec here, the streaming reader (jsonstream.hpp), the direct
// writer (jsonwrite.hpp) and JSON Schema generation all work from that declaration,
// with one rule per scalar type (ScalarRule) and one for picking keys (KeyMatcher).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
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

// A scalar as a reader saw it: the whole-text reader takes it from a parsed value,
// the streaming one from the parser's events.
struct Scalar {
    enum class Kind { Null, Bool, Int, Uint, Double, String } kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double number = 0;
    std::string_view text;

    bool isNumber() const { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Double; }
    double asDouble() const;
    Value value() const;  // for error messages
};
// v as a scalar (its strings viewed in place); nothing for a container or a number held as text.
std::optional<Scalar> scalarOf(const Value& v);

// What each scalar member takes: the one rule both readers apply. take says whether
// a non-null scalar fits; want names the type in a type error.
template <class M>
struct ScalarRule;

template <>
struct ScalarRule<std::string> {
    static constexpr std::string_view want = "string", schemaType = "string";
    static bool isEmpty(const std::string& s) { return s.empty(); }
    static bool take(const Scalar& s, std::string& out) {
        if (s.kind != Scalar::Kind::String) return false;
        out.assign(s.text);
        return true;
    }
};

template <>
struct ScalarRule<int64_t> {
    static constexpr std::string_view want = "int64", schemaType = "integer";
    static bool isEmpty(int64_t n) { return n == 0; }
    static bool take(const Scalar& s, int64_t& out) {
        if (s.kind == Scalar::Kind::Int) out = s.integer;
        else if (s.kind == Scalar::Kind::Uint && s.unsignedInteger <= uint64_t(std::numeric_limits<int64_t>::max()))
            out = static_cast<int64_t>(s.unsignedInteger);
        else return false;
        return true;
    }
};

template <>
struct ScalarRule<double> {
    static constexpr std::string_view want = "float64", schemaType = "number";
    static bool isEmpty(double d) { return d == 0; }
    static bool take(const Scalar& s, double& out);
};

template <>
struct ScalarRule<bool> {
    static constexpr std::string_view want = "bool", schemaType = "boolean";
    static bool isEmpty(bool b) { return !b; }
    static bool take(const Scalar& s, bool& out) {
        if (s.kind != Scalar::Kind::Bool) return false;
        out = s.boolean;
        return true;
    }
};

template <class M>
concept ScalarMember = requires { ScalarRule<M>::want; };

template <ScalarMember M>
struct Codec<M> {
    static constexpr std::string_view want = ScalarRule<M>::want;
    static Value encode(const M& m) { return m; }
    static bool isEmpty(const M& m) { return ScalarRule<M>::isEmpty(m); }
    static Status decode(const Value& v, M& out, std::string_view where) {
        if (v.is_null()) return {};
        if (auto s = scalarOf(v); s && ScalarRule<M>::take(*s, out)) return {};
        return fail(typeError(v, want, where));
    }
    static Value schema() { return {{"type", std::string(ScalarRule<M>::schemaType)}}; }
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
    static constexpr std::string_view want = "object";
    static bool isEmpty(const Map& m) { return m.empty(); }
    static Status decode(const Value& v, Map& out, std::string_view where) {
        if (v.is_null()) return {};
        if (!v.is_object()) return fail(typeError(v, want, where));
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
    static constexpr std::string_view want = "array";
    static bool isEmpty(const std::vector<E>& list) { return list.empty(); }
    static Status decode(const Value& v, std::vector<E>& out, std::string_view where) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_array()) return fail(typeError(v, want, where));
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
    static constexpr std::string_view want = Codec<std::vector<E>>::want;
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

template <Record T>
inline constexpr size_t fieldCount = std::tuple_size_v<decltype(T::jsonFields())>;

// The record's keys, in field order.
template <Record T>
constexpr std::array<std::string_view, fieldCount<T>> fieldNames() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                      T::jsonFields());
}

// Whether rec writes field f: the omit rule of both writers.
template <class T, class M>
bool writes(const T& rec, const Field<T, M>& f) {
    return !f.omitWhenEmpty || !Codec<M>::isEmpty(rec.*(f.member));
}

// Picks the field each key of one object fills, the keys taken in text order: the
// exact name wins over names that differ in letter case only, and among those the
// key seen first; a repeated key fills its field again. Both readers decide by it:
// the whole-text one takes each field's last pick, the streaming one decodes each
// pick into the emptied field.
struct KeyPicks {
    struct Field {
        bool exactSeen = false;
        bool folded = false;
        std::string foldedKey;
    };
    std::span<const std::string_view> names;
    std::span<Field> fields;
    size_t next = 0;  // the field after the last key's

    size_t pick(std::string_view k);  // one copy for every record
};

// KeyPicks with the room for a record of N fields.
template <size_t N>
class KeyMatcher {
public:
    explicit KeyMatcher(const std::array<std::string_view, N>& names) : names_(names) {}
    KeyMatcher(const KeyMatcher&) = delete;
    KeyMatcher& operator=(const KeyMatcher&) = delete;

    // The field key fills, or N when its value is skipped.
    size_t key(std::string_view k) { return picks_.pick(k); }
    // Ready for another object (keeping the memory of folded keys).
    void restart() {
        for (auto& f : fields_) f.exactSeen = f.folded = false;
        picks_.next = 0;
    }

private:
    std::array<std::string_view, N> names_;
    std::array<KeyPicks::Field, N> fields_{};
    KeyPicks picks_{names_, fields_};
};

// Finds the member for name as a record's field would: an exact match first, then
// the first that differs in letter case only.
const Value* findKey(const Value& obj, std::string_view name);

// Calls f with the field at position i of fields.
template <class Fields, class F>
void visitField(const Fields& fields, size_t i, F&& f) {
    std::apply([&](const auto&... each) {
        size_t at = 0;
        ((at++ == i ? f(each) : void()), ...);
    }, fields);
}

template <Record T>
struct Codec<T> {
    static constexpr std::string_view want = "object";
    static Value encode(const T& rec) {
        Value obj = Value::object();
        std::apply([&](const auto&... f) { (encodeField(obj, rec, f), ...); }, T::jsonFields());
        return obj;
    }
    static bool isEmpty(const T&) { return false; }
    static Status decode(const Value& v, T& out, std::string_view where) {
        if (v.is_null()) return {};
        if (!v.is_object()) return fail(typeError(v, want, where));
        static constexpr auto names = fieldNames<T>();
        std::array<const Value*, names.size()> picked{};
        KeyMatcher matcher(names);
        for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
            if (size_t i = matcher.key(key); i < names.size()) picked[i] = &value;
        }
        Status st;
        size_t i = 0;
        std::apply([&](const auto&... f) { (void)((st = decodeField(picked[i++], out, f)) && ...); }, T::jsonFields());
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
        if (writes(rec, f)) obj[std::string(f.name)] = Codec<M>::encode(rec.*(f.member));
    }
    template <class M>
    static Status decodeField(const Value* v, T& rec, const Field<T, M>& f) {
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
