// A whole MCP session from the input, against the reference service in-process:
// every line written is one JSON object, and a ping sent after the input is still
// answered.
#include <condition_variable>
#include <mutex>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "mcp.hpp"
#include "refservice.hpp"
#include "streams.hpp"

namespace {

constexpr std::string_view finalPing = R"({"jsonrpc":"2.0","id":"fuzz-final-ping","method":"ping"})";
constexpr std::string_view pingAnswer = R"({"jsonrpc":"2.0","id":"fuzz-final-ping","result":{}})";

// Collects the server's lines and tells when the answer to the final ping arrived.
class SessionOutput : public Writer {
public:
    void write(std::string_view s) override {
        std::lock_guard lock(mu_);
        text_ += s;
        if (s == std::string(pingAnswer) + "\n") {
            pinged_ = true;
            cv_.notify_all();
        }
    }
    bool waitForPing() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pinged_; });
    }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    bool pinged_ = false;
};

// The input, then the final ping; the input ends only once the ping is answered, so
// that quick tool calls finish rather than being cancelled at the end of input.
class SessionInput : public Reader {
public:
    SessionInput(std::string_view input, SessionOutput& out) : data_(std::string(input) + "\n" + std::string(finalPing) + "\n"), out_(out) {}
    size_t read(char* buf, size_t n) override {
        if (pos_ == data_.size()) {
            fuzzCheck(out_.waitForPing(), "the final ping is answered");
            return 0;
        }
        n = std::min(n, data_.size() - pos_);
        data_.copy(buf, n, pos_);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t pos_ = 0;
    SessionOutput& out_;
};

// A fresh service now and then, so that uploaded videos don't pile up.
refservice::Service& service() {
    static std::unique_ptr<refservice::Service> svc;
    if (!svc || svc->videos().size() > 20) {
        svc.reset();
        svc = std::make_unique<refservice::Service>(refservice::Options{.dataDir = fuzzTempDir() + "/service", .acceptAnyToken = true});
        fuzzCheck(svc->start().has_value(), "the service starts");
        svc->addVideo({.ID = "v1", .Title = "One", .Privacy = "public", .Status = "ready", .CreatedAt = "2026-01-15T09:30:00Z"});
        setenv("REELBOX_SERVER", svc->baseURL().c_str(), 1);
    }
    return *svc;
}

void setUp() {
    static bool done = [] {
        std::string dir = fuzzTempDir() + "/project";
        std::filesystem::create_directories(dir);
        fuzzCheck(chdir(dir.c_str()) == 0, "the project directory is the working directory");
        fuzzWriteFile("clip.mp4", std::string(3000, 'x'));
        setenv("REELBOX_TOKEN", "fuzz-token", 1);
        setenv("REELBOX_HOME", (fuzzTempDir() + "/home").c_str(), 1);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    service();
    static StringWriter errors;
    setErrStream(&errors);
    errors.clear();

    SessionOutput out;
    SessionInput in(fuzzText(data, size), out);
    auto st = newMCPServer().serve(Context::background(), in, out);
    fuzzCheck(st.has_value(), "serving ends without an error");

    std::string text = out.text();
    fuzzCheck(text.empty() || text.back() == '\n', "output ends with a whole line");
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        auto msg = json::parse(std::string_view(text).substr(start, nl - start));
        fuzzCheck(msg.has_value() && msg->is_object(), "every output line is one JSON object");
        start = nl + 1;
    }
    setErrStream(nullptr);
    return 0;
}
