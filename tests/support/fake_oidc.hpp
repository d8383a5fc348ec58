// An in-process OpenID Connect provider on 127.0.0.1 for tests: discovery, an
// authorization endpoint that redirects at once, and a token endpoint that checks
// PKCE like a real one or answers from a script. Records what it receives.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store.hpp"

namespace httpserver {
class Server;
struct Request;
struct Response;
}

class FakeOIDC {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::chrono::milliseconds delay{0};  // a token answer comes this long after its request is recorded
    };
    struct TokenRequest {
        std::map<std::string, std::string> form;  // decoded fields
        std::string body;                         // as sent
        std::string contentType;
        bool hasAuthorization = false;
    };
    // The claims put into issued access tokens.
    struct Identity {
        std::string sub = "user-1";
        std::string email = "ada@example.com";
        std::string name = "Ada Lovelace";
    };
    // How the authorization endpoint sends the browser back.
    enum class Redirect { Normal, WrongState, NoCode };

    FakeOIDC();
    ~FakeOIDC();
    FakeOIDC(const FakeOIDC&) = delete;
    FakeOIDC& operator=(const FakeOIDC&) = delete;

    std::string issuer() const;  // "http://127.0.0.1:PORT/realms/tarnwell"
    std::string authorizationEndpoint() const;
    std::string tokenEndpoint() const;

    // Scripted token answers, one per request in order. When none is queued the
    // provider answers like a real one: a refresh grant gets a fresh access token
    // (and a new refresh token when rotating), a code grant is checked against the
    // authorization request (code, PKCE verifier, redirect URI, client id).
    void push(Reply r);
    static Reply invalidGrant();
    static Reply htmlBadGateway();
    static Reply tokens(const std::string& access, const std::string& refresh = "");  // "" leaves refresh_token out

    void setIdentity(Identity id);
    // Answers that no script gives come this long after their request is recorded.
    void setDelay(std::chrono::milliseconds delay);
    // Refresh grants hand out a new refresh token and, like a provider with reuse
    // detection, refuse the one rotated away (invalid_grant).
    void setRotate(bool rotate);
    void setRedirect(Redirect r);
    // The authorization endpoint that discovery names instead of its own.
    void setAdvertisedAuthorization(std::string url);

    // One refresh grant as the provider decided it, when its request came in.
    struct Refresh {
        std::string sent;
        std::string issued;     // the new refresh token; empty when none was issued
        bool refusedReuse = false;  // sent was rotated away earlier
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Refresh> refreshes() const;
    // Whether a refresh grant with this token would be accepted now.
    bool acceptsRefresh(const std::string& token) const;

    std::vector<TokenRequest> tokenRequests() const;
    std::vector<std::map<std::string, std::string>> authorizationRequests() const;
    int discoveryRequests() const;
    std::string lastAccessToken() const;   // of the last successful token answer
    std::string lastRefreshToken() const;  // issued by the last successful answer, if any

private:
    struct Pending {
        std::string challenge;
        std::string redirectURI;
        std::string clientID;
    };
    void serve(const httpserver::Request& req, httpserver::Response& res);
    Reply answerToken(const TokenRequest& req);
    Reply issue(bool withRefresh);

    std::unique_ptr<httpserver::Server> server_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::deque<Reply> script_;
    std::vector<Refresh> refreshes_;
    std::chrono::milliseconds delay_{0};
    std::vector<TokenRequest> tokenRequests_;
    std::vector<std::map<std::string, std::string>> authRequests_;
    std::map<std::string, Pending> codes_;
    std::set<std::string> rotatedAway_;
    int discoveries_ = 0;
    int issued_ = 0;
    Identity identity_;
    bool rotate_ = false;
    Redirect redirect_ = Redirect::Normal;
    std::string advertisedAuthorization_;
    std::string lastAccess_;
    std::string lastRefresh_;
};

// An unsigned JWT whose payload is the given JSON text.
std::string makeJWT(const std::string& payloadJSON);

// Writes HOME/cred.json for a login at the fake provider (HOME created if needed)
// and returns the record written.
Cred writeCredFor(const FakeOIDC& idp, const std::string& home, const std::string& host,
                  const std::string& refreshToken = "rt-0");

// A browser whose user signs in at once: opens a URL in a background thread and
// follows every redirect. Joins its threads when destroyed.
class FakeBrowser {
public:
    struct Visit {
        long status = 0;
        std::string url;  // after redirects
        std::string body;
        std::string error;  // transport failure, if any
    };
    ~FakeBrowser();
    void open(const std::string& url);
    void wait();  // until every opened URL has been visited
    std::vector<Visit> visits() const;
    std::vector<std::string> opened() const;

private:
    mutable std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<Visit> visits_;
    std::vector<std::string> opened_;
};
