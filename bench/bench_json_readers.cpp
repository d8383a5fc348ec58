// The two JSON parsers side by side on the texts the program reads: a list answer
// of 20,000 videos (some 8 MB) and a short MCP tool call. For each, the bare parser
// (events to a handler that keeps nothing) and the program's reader on top of it
// (records for the list, a tree for the message). The figures are medians.
//
// Usage: bench_json_readers [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include "client.hpp"
#include "json.hpp"
#include "jsonstream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Counts events and keeps nothing; answers for both libraries' handler shapes.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
    size_t events = 0;
    bool Default() { return ++events; }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return ++events; }
    bool String(const char*, rapidjson::SizeType, bool) { return ++events; }
    bool Key(const char*, rapidjson::SizeType, bool) { return ++events; }

    bool null() { return ++events; }
    bool boolean(bool) { return ++events; }
    bool number_integer(json::Value::number_integer_t) { return ++events; }
    bool number_unsigned(json::Value::number_unsigned_t) { return ++events; }
    bool number_float(json::Value::number_float_t, const std::string&) { return ++events; }
    bool string(std::string&) { return ++events; }
    bool binary(json::Value::binary_t&) { return ++events; }
    bool start_object(std::size_t) { return ++events; }
    bool key(std::string&) { return ++events; }
    bool end_object() { return ++events; }
    bool start_array(std::size_t) { return ++events; }
    bool end_array() { return ++events; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::string listAnswer(int n) {
    std::vector<Video> videos;
    for (int i = 0; i < n; ++i) {
        videos.push_back({.ID = fmt::format("v{:06}", i), .Title = fmt::format("Video number {} of the bench", i),
                          .Description = "A description of a few words, as most videos have one.",
                          .Privacy = "unlisted", .Status = "ready", .Duration = 83.25 + i, .Tags = {"demo", "bench"},
                          .Chapters = {{0, "Intro"}, {75, "Main part"}}, .ViewCount = 7 * i,
                          .URL = fmt::format("https://videos.example/v{:06}", i), .CreatedAt = "2026-01-01T00:00:00Z"});
    }
    return json::compact(json::encode(videos));
}

// The median of runs timings of f, in milliseconds, f being called reps times in each.
template <class F>
double medianMs(int runs, int reps, F&& f) {
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < reps; ++i) f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::ranges::sort(ms);
    return ms[ms.size() / 2];
}

void report(const char* what, size_t bytes, int reps, double ms) {
    double mbps = static_cast<double>(bytes) * reps / (1024.0 * 1024.0) / (ms / 1000.0);
    std::printf("  %-44s %9.2f ms  %8.1f MiB/s\n", what, ms, mbps);
}

bool nlohmannEvents(const std::string& text) {
    NullHandler h;
    return json::Value::sax_parse(text, &h);
}

bool rapidjsonEvents(const std::string& text) {
    NullHandler h;
    rapidjson::Reader reader;
    rapidjson::StringStream in(text.c_str());
    return !reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(in, h).IsError();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::string list = listAnswer(20000);
    std::string call =
        R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"list_videos","arguments":{"limit":25}}})";
    if (!nlohmannEvents(list) || !rapidjsonEvents(list) || !nlohmannEvents(call) || !rapidjsonEvents(call)) {
        std::fprintf(stderr, "bench_json_readers: a parser refused the bench text\n");
        return 1;
    }

    std::printf("list answer, 20,000 videos, %zu bytes (median of %d)\n", list.size(), runs);
    report("nlohmann SAX, events only", list.size(), 1, medianMs(runs, 1, [&] { nlohmannEvents(list); }));
    report("RapidJSON reader, events only", list.size(), 1, medianMs(runs, 1, [&] { rapidjsonEvents(list); }));
    report("json::parseAs<VideoList> (nlohmann tree)", list.size(), 1,
           medianMs(runs, 1, [&] { (void)json::parseAs<VideoList>(list); }));
    report("json::decodeStreamed<VideoList> (RapidJSON)", list.size(), 1,
           medianMs(runs, 1, [&] { (void)json::decodeStreamed<VideoList>(list); }));

    constexpr int reps = 100000;
    std::printf("MCP tool call, %zu bytes, %d times (median of %d)\n", call.size(), reps, runs);
    report("nlohmann SAX, events only", call.size(), reps, medianMs(runs, reps, [&] { nlohmannEvents(call); }));
    report("RapidJSON reader, events only", call.size(), reps, medianMs(runs, reps, [&] { rapidjsonEvents(call); }));
    report("json::parse (nlohmann tree)", call.size(), reps, medianMs(runs, reps, [&] { (void)json::parse(call); }));
    return 0;
}
