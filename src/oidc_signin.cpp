// The browser sign-in: a loopback HTTP server receives the identity provider's
// redirect and hands the authorization code to the waiting sign-in.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "crypto.hpp"
#include "http.hpp"
#include "oidc.hpp"
#include "platform.hpp"
#include "streams.hpp"

namespace oidc {

namespace {

constexpr std::string_view confirmationPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Reelbox</title></head>"
    "<body style=\"font-family:system-ui;background:#121214;color:#ededef;text-align:center;padding-top:80px\">"
    "<h2>Reelbox</h2><p>Logged in. You can close this tab.</p></body></html>\n";

// The code slot and the error slot, one value each. A callback that finds its slot
// full, or arrives after the wait ended, drops its value instead of waiting.
struct CallbackSlots {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> code;
    std::optional<Error> error;
    bool cancelled = false;

    void sendCode(std::string c) {
        std::lock_guard lock(mu);
        if (!code) code = std::move(c);
        cv.notify_all();
    }
    void sendError(Error e) {
        std::lock_guard lock(mu);
        if (!error) error = std::move(e);
        cv.notify_all();
    }
    void cancel() {
        std::lock_guard lock(mu);
        cancelled = true;
        cv.notify_all();
    }
};

// The loopback server, serving in a background thread; closed and joined on destruction.
class LoopbackServer {
public:
    explicit LoopbackServer(std::shared_ptr<CallbackSlots> slots, std::string state) {
        // One request per connection and a short read limit, so that closing never
        // waits long for a browser's idle or speculative connections.
        server_.set_keep_alive_max_count(1);
        server_.set_read_timeout(1, 0);
        server_.Get("/callback/.*", [slots, state](const httplib::Request& req, httplib::Response& res) {
            res.status = 200;
            size_t question = req.target.find('?');
            auto code = readCallback(question == std::string::npos ? "" : std::string_view(req.target).substr(question + 1), state);
            if (!code) {
                slots->sendError(std::move(code).error());
                return;
            }
            res.set_content(std::string(confirmationPage), "text/html; charset=utf-8");
            slots->sendCode(std::move(*code));
        });
    }
    ~LoopbackServer() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

    Status listen() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ < 0) return failf("listen tcp 127.0.0.1:0: {}", std::strerror(errno));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that runs; wait until it does.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace

SignInSettings& signInSettings() {
    static SignInSettings settings;
    return settings;
}

void tryOpen(const std::string& url) { platform::spawnDetached(platform::browserOpener(url)); }

Result<Tokens> login(const Context& ctx, const std::string& issuerURL, const std::string& clientID) {
    auto ep = discover(ctx, issuerURL);
    if (!ep) return fail(wrapPrefix("discovery", std::move(ep).error()));

    std::string verifier = randURL(64);
    std::string challenge = crypto::base64url(crypto::sha256(verifier));
    std::string state = randURL(24);

    auto slots = std::make_shared<CallbackSlots>();
    std::string code;
    std::string redirectURI;
    {
        LoopbackServer server(slots, state);
        RB_TRY(server.listen());
        redirectURI = fmt::format("http://127.0.0.1:{}/callback/", server.port());
        std::string authURL = ep->authorization + "?" +
                              http::formEncode({
                                  {"client_id", clientID},
                                  {"code_challenge", challenge},
                                  {"code_challenge_method", "S256"},
                                  {"redirect_uri", redirectURI},
                                  {"response_type", "code"},
                                  {"scope", "openid profile email offline_access"},
                                  {"state", state},
                              });
        printErr("\nSign in:\n  {}\n\n", authURL);
        signInSettings().open(authURL);

        auto onCancel = ctx.onCancel([slots] { slots->cancel(); });
        auto deadline = std::chrono::steady_clock::now() + signInSettings().timeout;
        std::unique_lock lock(slots->mu);
        bool ready = slots->cv.wait_until(lock, deadline, [&] { return slots->code || slots->error || slots->cancelled; });
        if (!ready) return failf("timed out waiting for login");
        if (slots->cancelled) return fail(Context::canceledError());
        if (slots->error) return fail(*slots->error);
        code = *slots->code;
    }
    if (code.empty()) return failf("no authorization code returned");
    return exchange(ctx, ep->token,
                    {{"client_id", clientID},
                     {"code", code},
                     {"code_verifier", verifier},
                     {"grant_type", "authorization_code"},
                     {"redirect_uri", redirectURI}});
}

}  // namespace oidc
