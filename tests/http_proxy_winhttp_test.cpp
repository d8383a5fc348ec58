// The system's automatic proxy configuration, as the Windows transport uses it: a
// proxy script named in the user's settings decides, DIRECT included, and is asked
// once per origin for the whole process.
#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "http.hpp"
#include "httpserver.hpp"
#include "support/capture.hpp"

namespace {

using namespace std::chrono_literals;

// Records the targets it is asked for and answers each with its own name.
class Recorder {
public:
    explicit Recorder(std::string name, std::string body = "") : name_(std::move(name)), body_(std::move(body)) {
        auto started = httpserver::Server::start({}, [this](const httpserver::Request& req, httpserver::Response& resp) {
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
            resp.body = body_.empty() ? name_ : body_;
        });
        if (started) server_ = std::move(*started);
        else ADD_FAILURE() << started.error().message;
    }
    ~Recorder() {
        if (server_) server_->stop();
    }
    int port() const { return server_ ? server_->port() : 0; }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mu_);
        return targets_;
    }

private:
    std::string name_, body_;
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    std::unique_ptr<httpserver::Server> server_;
};

const wchar_t* const connectionsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const settingsValue = L"DefaultConnectionSettings";

// The user's connection settings as Windows stores them: a header, then the manual
// proxy, its bypass list and the proxy script's URL, each as a length and ANSI text.
std::string connectionSettings(const std::string& proxy, const std::string& scriptURL) {
    std::string blob;
    auto dword = [&](uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), sizeof v); };
    auto text = [&](const std::string& s) {
        dword(static_cast<uint32_t>(s.size()));
        blob += s;
    };
    const uint32_t direct = 1, namedProxy = 2, proxyScript = 4;
    dword(0x46);  // the settings' version
    dword(1);     // how often they were written
    dword(direct | namedProxy | proxyScript);
    text(proxy);
    text("");
    text(scriptURL);
    return blob;
}

// Replaces the user's connection settings for the scope.
class ScopedConnectionSettings {
public:
    explicit ScopedConnectionSettings(const std::string& blob) {
        RegCreateKeyExW(HKEY_CURRENT_USER, connectionsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
        DWORD size = 0;
        had_ = RegQueryValueExW(key_, settingsValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
        if (had_) {
            old_.resize(size);
            RegQueryValueExW(key_, settingsValue, nullptr, nullptr, reinterpret_cast<BYTE*>(old_.data()), &size);
        }
        RegSetValueExW(key_, settingsValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                       static_cast<DWORD>(blob.size()));
    }
    ~ScopedConnectionSettings() {
        if (had_)
            RegSetValueExW(key_, settingsValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(old_.data()),
                           static_cast<DWORD>(old_.size()));
        else RegDeleteValueW(key_, settingsValue);
        RegCloseKey(key_);
    }
    ScopedConnectionSettings(const ScopedConnectionSettings&) = delete;
    ScopedConnectionSettings& operator=(const ScopedConnectionSettings&) = delete;

private:
    HKEY key_ = nullptr;
    bool had_ = false;
    std::string old_;
};

std::wstring scriptURLInSettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
    std::wstring url = ie.lpszAutoConfigUrl ? ie.lpszAutoConfigUrl : L"";
    for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
        if (s) GlobalFree(s);
    return url;
}

TEST(SystemProxy, TheProxyScriptDecidesOncePerOriginAndDirectIsFinal) {
    ScopedEnv vars[] = {{"HTTP_PROXY", nullptr}, {"HTTPS_PROXY", nullptr}, {"NO_PROXY", nullptr}};
    Recorder scripted("scripted proxy"), manual("manual proxy");
    Recorder script("script", "function FindProxyForURL(url, host) {\n"
                              "  if (host == \"direct.invalid\") return \"DIRECT\";\n"
                              "  return \"PROXY 127.0.0.1:" + std::to_string(scripted.port()) + "\";\n"
                              "}\n");
    std::string scriptURL = "http://127.0.0.1:" + std::to_string(script.port()) + "/proxy.pac";
    ScopedConnectionSettings settings(connectionSettings("127.0.0.1:" + std::to_string(manual.port()), scriptURL));
    if (scriptURLInSettings() != std::wstring(scriptURL.begin(), scriptURL.end()))
        GTEST_SKIP() << "the system does not read back the connection settings written for the test";

    const Context bg = Context::background();
    for (std::string path : {"/first", "/second"}) {
        http::Client client(20s);  // a client each: the script's answer outlives them
        http::Request req;
        req.url = "http://videos.invalid" + path;
        auto got = client.send(bg, req);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->body, "scripted proxy");
    }
    // WinHTTP writes the default port into the proxy's request target.
    EXPECT_EQ(scripted.targets(),
              (std::vector<std::string>{"http://videos.invalid:80/first", "http://videos.invalid:80/second"}));
    EXPECT_EQ(script.targets().size(), 1u) << "the script is fetched once for the process";

    // DIRECT is the script's answer, not a reason to use the manual proxy.
    http::Client client(20s);
    http::Request direct;
    direct.url = "http://direct.invalid/x";
    auto got = client.send(bg, direct);
    EXPECT_FALSE(got) << "the name cannot resolve";
    EXPECT_TRUE(manual.targets().empty());
}

}  // namespace
