/*
 * Checks a JSON value against a schema by walking both trees in step, and separately rewrites
 * whole floats as integers where the schema asks for them. The check stops at the first mismatch
 * and reports it with a slash-separated path, built up as the walk descends. It acts on type,
 * properties, required, additionalProperties and items; other keywords have no effect. The rewrite
 * reports no errors and leaves whatever doesn't fit as it was.
 */
#include "jsonschema.hpp"

#include <cmath>

#include "textfmt.hpp"

namespace jsonschema {

namespace {

using json::Value;

// A float without a fraction counts, so 3.0 passes and 3.5 doesn't. Infinity equals its own trunc,
// which is why isfinite is asked first.
bool isWholeNumber(const Value& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
}

bool hasType(const Value& v, const std::string& type) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_boolean();
    if (type == "string") return v.is_string();
    if (type == "integer") return isWholeNumber(v);
    if (type == "number") return v.is_number();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    // An unknown type name matches no value, so a schema naming only such types rejects
    // everything.
    return false;
}

// The JSON type of v in schema words, with the number itself for numbers.
std::string describe(const Value& v) { return v.is_boolean() ? "boolean" : json::typeName(v); }

std::string at(const std::string& where) { return where.empty() ? "/" : where; }

// The type keyword may be one name or a list, where one match is enough: ["null", "array"] takes
// both null and []. A schema without it takes any type.
Status checkType(const Value& schema, const Value& v, const std::string& where) {
    auto it = schema.find("type");
    if (it == schema.end()) return {};
    std::vector<std::string> allowed;
    if (it->is_string()) allowed.push_back(it->get<std::string>());
    else
        for (const auto& t : *it) allowed.push_back(t.get<std::string>());
    for (const auto& t : allowed)
        if (hasType(v, t)) return {};
    return failf("{}: got {}, want {}", at(where), describe(v), join(allowed, " or "));
}

Status check(const Value& schema, const Value& v, const std::string& where);

// Missing required keys are reported before unexpected or ill-typed ones. Keys the schema doesn't
// list are let through unchecked unless additionalProperties is false.
Status checkObject(const Value& schema, const Value& v, const std::string& where) {
    static const Value none = Value::object();
    auto propsIt = schema.find("properties");
    const Value& props = propsIt == schema.end() ? none : *propsIt;
    if (auto req = schema.find("required"); req != schema.end()) {
        for (const auto& name : *req) {
            if (!v.contains(name.get<std::string>()))
                return failf("{}: missing required property {}", at(where), quote(name.get<std::string>()));
        }
    }
    bool closed = schema.value("additionalProperties", true) == false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto prop = props.find(it.key());
        if (prop == props.end()) {
            if (closed) return failf("{}: unexpected property {}", at(where), quote(it.key()));
            continue;
        }
        RB_TRY(check(*prop, it.value(), where + "/" + it.key()));
    }
    return {};
}

// The type is settled first; after that the value's own kind decides which keywords apply, so a
// null allowed by the type list never reaches items.
Status check(const Value& schema, const Value& v, const std::string& where) {
    RB_TRY(checkType(schema, v, where));
    if (v.is_object()) return checkObject(schema, v, where);
    if (auto items = schema.find("items"); v.is_array() && items != schema.end()) {
        for (size_t i = 0; i < v.size(); ++i) RB_TRY(check(*items, v[i], where + "/" + std::to_string(i)));
    }
    return {};
}

}  // namespace

Status validate(const Value& schema, const Value& v) { return check(schema, v, ""); }

// Changes v in place, and only where type is the single string "integer": under a list such as
// ["null", "integer"] a 3.0 stays a float. Members without a schema of their own are left alone.
void normalizeIntegers(const Value& schema, Value& v) {
    if (v.is_number_float() && schema.value("type", Value()) == "integer" && isWholeNumber(v)) {
        double d = v.get<double>();
        // 2^63 is the first double past int64's range.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) v = static_cast<int64_t>(d);
        return;
    }
    if (v.is_object()) {
        auto props = schema.find("properties");
        if (props == schema.end()) return;
        const Value& properties = *props;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (auto prop = properties.find(it.key()); prop != properties.end()) normalizeIntegers(*prop, it.value());
        }
    } else if (v.is_array()) {
        if (auto items = schema.find("items"); items != schema.end())
            for (auto& e : v) normalizeIntegers(*items, e);
    }
}

}  // namespace jsonschema
