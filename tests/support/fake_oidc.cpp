#include "support/fake_oidc.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>


#include "crypto.hpp"
#include "http.hpp"
#include "httpserver.hpp"
#include "json.hpp"

namespace {

constexpr const char* realm = "/realms/tarnwell";

// Written out here rather than with the program's encoder, so a fault there is not
// mirrored here. The digest comes from the system library (OpenSSL or BCrypt).
std::string base64urlRaw(const std::string& bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += digits[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += digits[(acc << (6 - bits)) & 63];
    return out;
}

std::string s256(const std::string& verifier) { return base64urlRaw(crypto::sha256(verifier)); }

std::map<std::string, std::string> firstFields(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : http::formDecode(text)) out.emplace(std::move(k), std::move(v));
    return out;
}

FakeOIDC::Reply errorReply(int status, const std::string& code, const std::string& desc) {
    return {status, json::compact({{"error", code}, {"error_description", desc}})};
}

}  // namespace

std::string makeJWT(const std::string& payloadJSON) {
    return base64urlRaw(R"({"alg":"none","typ":"JWT"})") + "." + base64urlRaw(payloadJSON) + ".sig";
}

FakeOIDC::FakeOIDC() {
    // One request per connection: no idle connections to wait for when stopping.
    auto server = httpserver::Server::start({.keepAlive = false}, [this](const httpserver::Request& req, httpserver::Response& res) {
        serve(req, res);
    });
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
    port_ = server_->port();
}

FakeOIDC::~FakeOIDC() { server_->stop(); }

void FakeOIDC::serve(const httpserver::Request& req, httpserver::Response& res) {
    const std::string base = realm;
    std::string_view path = req.path();
    auto answer = [&](const Reply& r) {
        res.status = r.status;
        res.body = r.body;
        res.headers = {{"Content-Type", r.contentType}};
    };
    if (req.method == "GET" && path == base + "/.well-known/openid-configuration") {
        std::string authorization = authorizationEndpoint();
        {
            std::lock_guard lock(mu_);
            ++discoveries_;
            if (!advertisedAuthorization_.empty()) authorization = advertisedAuthorization_;
        }
        json::Value doc = {{"issuer", issuer()},
                           {"authorization_endpoint", authorization},
                           {"token_endpoint", tokenEndpoint()}};
        return answer({200, json::compact(doc)});
    }
    if (req.method == "GET" && path == base + "/protocol/openid-connect/auth") {
        auto q = firstFields(req.query());
        std::lock_guard lock(mu_);
        authRequests_.push_back(q);
        std::string code = "code-" + std::to_string(authRequests_.size());
        codes_[code] = Pending{q["code_challenge"], q["redirect_uri"], q["client_id"]};
        std::string query;
        switch (redirect_) {
            case Redirect::Normal: query = http::formEncode({{"code", code}, {"state", q["state"]}}); break;
            case Redirect::WrongState: query = http::formEncode({{"code", code}, {"state", "not-the-state"}}); break;
            case Redirect::NoCode: query = http::formEncode({{"error", "access_denied"}, {"state", q["state"]}}); break;
        }
        res.status = 302;
        res.headers = {{"Location", q["redirect_uri"] + "?" + query}};
        return;
    }
    if (req.method == "POST" && path == base + "/protocol/openid-connect/token") {
        std::string body = req.body->readAll().value_or("");
        TokenRequest tr{firstFields(body), body, req.header("Content-Type"), !req.header("Authorization").empty()};
        Reply r = answerToken(tr);
        std::this_thread::sleep_for(r.delay);
        return answer(r);
    }
    res.status = 404;
}

std::string FakeOIDC::issuer() const { return "http://127.0.0.1:" + std::to_string(port_) + realm; }
void FakeOIDC::setAdvertisedAuthorization(std::string url) {
    std::lock_guard lock(mu_);
    advertisedAuthorization_ = std::move(url);
}

std::string FakeOIDC::authorizationEndpoint() const { return issuer() + "/protocol/openid-connect/auth"; }
std::string FakeOIDC::tokenEndpoint() const { return issuer() + "/protocol/openid-connect/token"; }

void FakeOIDC::push(Reply r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
}

FakeOIDC::Reply FakeOIDC::invalidGrant() { return errorReply(400, "invalid_grant", "Token is not active"); }

FakeOIDC::Reply FakeOIDC::htmlBadGateway() {
    return {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"};
}

FakeOIDC::Reply FakeOIDC::tokens(const std::string& access, const std::string& refresh) {
    json::Value body = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 300}};
    if (!refresh.empty()) body["refresh_token"] = refresh;
    return {200, json::compact(body)};
}

void FakeOIDC::setIdentity(Identity id) {
    std::lock_guard lock(mu_);
    identity_ = std::move(id);
}

void FakeOIDC::setDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
}

std::vector<FakeOIDC::Refresh> FakeOIDC::refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
}

bool FakeOIDC::acceptsRefresh(const std::string& token) const {
    std::lock_guard lock(mu_);
    return !token.empty() && !rotatedAway_.count(token);
}

void FakeOIDC::setRotate(bool rotate) {
    std::lock_guard lock(mu_);
    rotate_ = rotate;
}

void FakeOIDC::setRedirect(Redirect r) {
    std::lock_guard lock(mu_);
    redirect_ = r;
}

std::vector<FakeOIDC::TokenRequest> FakeOIDC::tokenRequests() const {
    std::lock_guard lock(mu_);
    return tokenRequests_;
}

std::vector<std::map<std::string, std::string>> FakeOIDC::authorizationRequests() const {
    std::lock_guard lock(mu_);
    return authRequests_;
}

int FakeOIDC::discoveryRequests() const {
    std::lock_guard lock(mu_);
    return discoveries_;
}

std::string FakeOIDC::lastAccessToken() const {
    std::lock_guard lock(mu_);
    return lastAccess_;
}

std::string FakeOIDC::lastRefreshToken() const {
    std::lock_guard lock(mu_);
    return lastRefresh_;
}

FakeOIDC::Reply FakeOIDC::answerToken(const TokenRequest& req) {
    std::lock_guard lock(mu_);
    tokenRequests_.push_back(req);
    if (!script_.empty()) {
        Reply r = std::move(script_.front());
        script_.pop_front();
        return r;
    }
    auto field = [&](const std::string& k) { return req.form.count(k) ? req.form.at(k) : std::string(); };
    std::string grant = field("grant_type");
    if (grant == "refresh_token") {
        std::string sent = field("refresh_token");
        if (sent.empty()) return errorReply(400, "invalid_request", "missing refresh_token");
        Refresh decided{.sent = sent, .at = std::chrono::steady_clock::now()};
        Reply r;
        if (rotatedAway_.count(sent)) {
            decided.refusedReuse = true;
            r = errorReply(400, "invalid_grant", "refresh token already used");
        } else {
            if (rotate_) rotatedAway_.insert(sent);
            r = issue(rotate_);
            decided.issued = lastRefresh_;
        }
        refreshes_.push_back(std::move(decided));
        r.delay = delay_;
        return r;
    }
    if (grant == "authorization_code") {
        auto it = codes_.find(field("code"));
        if (it == codes_.end()) return errorReply(400, "invalid_grant", "unknown code");
        Pending p = it->second;
        codes_.erase(it);  // a code is good for one exchange
        if (s256(field("code_verifier")) != p.challenge) return errorReply(400, "invalid_grant", "PKCE verification failed");
        if (field("redirect_uri") != p.redirectURI || field("client_id") != p.clientID)
            return errorReply(400, "invalid_grant", "redirect_uri or client_id mismatch");
        return issue(true);
    }
    return errorReply(400, "unsupported_grant_type", grant);
}

FakeOIDC::Reply FakeOIDC::issue(bool withRefresh) {
    ++issued_;
    json::Value claims = {{"sub", identity_.sub}, {"email", identity_.email}, {"name", identity_.name}, {"n", issued_}};
    lastAccess_ = makeJWT(json::compact(claims));
    lastRefresh_ = withRefresh ? "rt-" + std::to_string(issued_) : "";
    return tokens(lastAccess_, lastRefresh_);
}

Cred writeCredFor(const FakeOIDC& idp, const std::string& home, const std::string& host, const std::string& refreshToken) {
    Cred c{host, idp.issuer(), "tarnwell-video-desktop", "user-1", "Ada Lovelace", refreshToken};
    std::filesystem::create_directories(home);
    std::ofstream(home + "/cred.json", std::ios::binary | std::ios::trunc) << json::indented(json::encode(c));
    std::filesystem::permissions(home + "/cred.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return c;
}

FakeBrowser::~FakeBrowser() { wait(); }

void FakeBrowser::open(const std::string& url) {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    threads_.emplace_back([this, url] {
        http::Client client(std::chrono::seconds(30));
        http::Request req;
        req.url = url;
        auto resp = client.send(Context::background(), req);
        Visit v;
        if (resp) v = Visit{resp->status, resp->url, resp->body, ""};
        else v.error = resp.error().message;
        std::lock_guard inner(mu_);
        visits_.push_back(std::move(v));
    });
}

void FakeBrowser::wait() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

std::vector<FakeBrowser::Visit> FakeBrowser::visits() const {
    std::lock_guard lock(mu_);
    return visits_;
}

std::vector<std::string> FakeBrowser::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}
