// The flag parser with an argv made from the input: NUL bytes separate arguments.
#include <algorithm>
#include <string>
#include <vector>

#include "flags.hpp"
#include "fuzz_support.hpp"
#include "streams.hpp"

namespace {

class ListFlag : public flags::FlagValue {
public:
    Status set(const std::string& text) override {
        if (text.empty()) return failf("empty value");
        values.push_back(text);
        return {};
    }
    std::string string() const override { return ""; }
    std::vector<std::string> values;
};

std::vector<std::string> splitArgs(std::string_view text) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string_view::npos; start = nul + 1) {
        args.emplace_back(text.substr(start, nul - start));
    }
    args.emplace_back(text.substr(start));
    return args;
}

bool endsWith(const std::vector<std::string>& args, const std::vector<std::string>& rest) {
    return rest.size() <= args.size() && std::equal(rest.begin(), rest.end(), args.end() - std::ptrdiff_t(rest.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StringWriter errors;
    setErrStream(&errors);
    errors.clear();

    std::vector<std::string> args = splitArgs(fuzzText(data, size));
    std::string title;
    int64_t limit = 0;
    bool asJSON = false;
    ListFlag tags;
    flags::FlagSet fs("fuzz");
    fs.stringFlag("title", &title, "a string");
    fs.intFlag("limit", &limit, "an integer");
    fs.boolFlag("json", &asJSON, "a switch");
    fs.valueFlag("tag", &tags, "repeatable");
    auto st = fs.parse(args);
    if (st) {
        fuzzCheck(endsWith(args, fs.args()), "the positionals are the tail of argv");
        fuzzCheck(fs.wasSet("tag") == !tags.values.empty(), "a set value flag holds a value");
    } else {
        fuzzCheck(!st.error().message.empty(), "a parse error has a message");
        fuzzCheck(!errors.str().empty(), "a parse error prints the summary");
    }
    for (const auto& a : args) {
        if (auto n = flags::parseInt(a)) {
            auto back = flags::parseInt(fmt::format("{}", *n));
            fuzzCheck(back && *back == *n, "an integer reads back");
        }
        (void)flags::parseBool(a);
    }
    setErrStream(nullptr);
    return 0;
}
