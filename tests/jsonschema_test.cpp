#include <gtest/gtest.h>

#include "client.hpp"
#include "json.hpp"
#include "jsonschema.hpp"

namespace {

TEST(JsonSchema, RecordsBecomeClosedObjects) {
    EXPECT_EQ(json::compact(json::schema<Chapter>()),
              R"({"type":"object","properties":{"timestamp":{"type":"integer"},"title":{"type":"string"}},)"
              R"("required":["timestamp","title"],"additionalProperties":false})");
    json::Value video = json::schema<Video>();
    EXPECT_EQ(json::compact(video["required"]), R"(["id","title","privacy","status","createdAt"])");
    EXPECT_EQ(json::compact(video["properties"]["tags"]), R"({"type":["null","array"],"items":{"type":"string"}})");
    EXPECT_EQ(json::compact(video["properties"]["duration"]), R"({"type":"number"})");
}

}  // namespace
