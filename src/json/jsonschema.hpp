// Checks JSON values against the small JSON Schema subset that json::schema()
// produces: "type" (a name or a list of names), "properties", "required",
// "additionalProperties": false and "items".
#pragma once

#include "error.hpp"
#include "json.hpp"

namespace jsonschema {

// The first way v breaks schema, as a message naming where ("/tags/1") and why.
Status validate(const json::Value& schema, const json::Value& v);

// Turns numbers like 3.0 that the schema types as integers into integers, so that
// the record decoder accepts them; whole numbers beyond 64 bits are left alone.
void normalizeIntegers(const json::Value& schema, json::Value& v);

}  // namespace jsonschema
