// The browser sign-in: a loopback HTTP server receives the identity provider's
// redirect and hands the authorization code to the waiting sign-in.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "crypto.hpp"
#include "http.hpp"
#include "httpserver.hpp"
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

// The loopback server. Other local processes can reach it too, so it serves only
// what a browser's redirect needs: GET or HEAD without a body, one request per
// connection, a few seconds to send it, a handful of connections at a time. The
// header block may be large: a browser sends every cookie it holds for 127.0.0.1,
// whatever the port.
class LoopbackServer {
public:
    LoopbackServer(std::shared_ptr<CallbackSlots> slots, std::string state)
        : slots_(std::move(slots)), state_(std::move(state)) {}

    Status listen() {
        httpserver::Options opts{
            .maxConnections = 16,
            .readTimeout = std::chrono::seconds(3),
            .maxHeaderBytes = 64 * 1024,
            .keepAlive = false,
            .acceptBodies = false,
            .methods = {"GET", "HEAD"},
        };
        auto server = httpserver::Server::start(opts, [this](const httpserver::Request& req, httpserver::Response& res) {
            handle(req, res);
        });
        if (!server) return fail(std::move(server).error());
        server_ = std::move(*server);
        return {};
    }
    int port() const { return server_->port(); }

private:
    void handle(const httpserver::Request& req, httpserver::Response& res) const {
        if (!req.path().starts_with("/callback/")) {
            res.status = 404;
            res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
            res.body = "404 page not found\n";
            return;
        }
        auto code = readCallback(req.query(), state_);
        if (!code) {
            slots_->sendError(std::move(code).error());
            return;
        }
        res.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        res.body = std::string(confirmationPage);
        slots_->sendCode(std::move(*code));
    }

    std::shared_ptr<CallbackSlots> slots_;
    std::string state_;
    std::unique_ptr<httpserver::Server> server_;  // stopped first when destroyed
};

}  // namespace

void tryOpen(const std::string& url) { platform::openBrowser(url); }

Result<Tokens> login(const Context& ctx, const std::string& issuerURL, const std::string& clientID) {
    auto ep = discover(ctx, issuerURL);
    if (!ep) return fail(wrapPrefix("discovery", std::move(ep).error()));
    // The address goes to the system's opener, which would start whatever a file:
    // or other URL names.
    if (auto refused = http::refusedScheme(ep->authorization)) {
        return failf("discovery: authorization endpoint: {}", *refused);
    }

    std::string verifier = randURL(64);
    std::string challenge = crypto::base64url(crypto::sha256(verifier));
    std::string state = randURL(24);

    const SignInSettings& settings = ctx.get<SignInSettings>();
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
        settings.open(authURL);

        auto onCancel = ctx.onCancel([slots] { slots->cancel(); });
        auto deadline = std::chrono::steady_clock::now() + settings.timeout;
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
