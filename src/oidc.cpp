#include "oidc.hpp"

#include <algorithm>

#include "crypto.hpp"
#include "http.hpp"
#include "json.hpp"
#include "textfmt.hpp"

namespace oidc {

namespace {

struct DiscoveryDocument {
    std::string authorization_endpoint;
    std::string token_endpoint;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("authorization_endpoint", &DiscoveryDocument::authorization_endpoint),
            json::field("token_endpoint", &DiscoveryDocument::token_endpoint),
        };
    }
};

struct TokenAnswer {
    std::string access_token;
    std::string refresh_token;
    std::string error;
    std::string error_description;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("access_token", &TokenAnswer::access_token),
            json::field("refresh_token", &TokenAnswer::refresh_token),
            json::field("error", &TokenAnswer::error),
            json::field("error_description", &TokenAnswer::error_description),
        };
    }
};

// A client of its own for every provider request: concurrent tool calls refresh at
// once, and the few provider requests gain nothing from kept connections. (Clients
// kept per thread or for the process were closed at exit, after their thread's
// storage on Windows or while WinHTTP was shutting down.) The time limits keep a
// provider that never answers from holding a command, and the refresh lock, for ever.
Result<http::Response> sendToProvider(const Context& ctx, const http::Request& req, const http::Limits& limits) {
    http::Client client(limits);
    return client.send(ctx, req);
}

std::string stringClaim(const json::Value& payload, std::string_view key) {
    const json::Value* v = json::findKey(payload, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

std::string replaceAll(std::string s, const std::string& what, std::string_view with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
    return s;
}

// The refresh token is a credential: should a provider echo it back, it is blanked
// from every message in the chain before anyone can print it.
Error withoutSecret(const Error& e, const std::string& secret) {
    Error out(replaceAll(e.message, secret, "[redacted]"));
    out.detail = e.detail;
    if (const TokenError* te = std::any_cast<TokenError>(&e.detail)) {
        TokenError clean = *te;
        clean.Code = replaceAll(clean.Code, secret, "[redacted]");
        clean.Desc = replaceAll(clean.Desc, secret, "[redacted]");
        out.detail = clean;
    }
    if (e.cause) out.cause = std::make_shared<const Error>(withoutSecret(*e.cause, secret));
    return out;
}

// The answer may hold new tokens, so a failure to read it never quotes any of it
// (a type error would quote a number).
Result<TokenAnswer> decodeTokenAnswer(std::string_view body) {
    json::Value doc = RB_TRY(json::parse(body, {.quoteText = false}));
    auto answer = json::decodeAs<TokenAnswer>(doc);
    if (!answer) return failf("json: a member of the token answer has the wrong type");
    return answer;
}

}  // namespace

std::string TokenError::text() const { return fmt::format("token endpoint {}: {} {}", Status, Code, Desc); }

Result<Endpoints> discover(const Context& ctx, const std::string& issuerURL) {
    http::Request req;
    req.url = std::string(trimTrailingSlashes(issuerURL)) + "/.well-known/openid-configuration";
    http::Response resp = RB_TRY(sendToProvider(ctx, req, ctx.get<ProviderLimits>().discovery));
    return readDiscovery(resp.body);
}

Result<Endpoints> readDiscovery(std::string_view body) {
    DiscoveryDocument doc = RB_TRY(json::parseAs<DiscoveryDocument>(body));
    return Endpoints{doc.authorization_endpoint, doc.token_endpoint};
}

Result<Tokens> exchange(const Context& ctx, const std::string& tokenURL, const std::map<std::string, std::string>& form) {
    http::Request req;
    req.method = "POST";
    req.url = tokenURL;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = http::formEncode(form);
    http::Response resp = RB_TRY(sendToProvider(ctx, req, ctx.get<ProviderLimits>().token));
    return readTokenAnswer(resp.status, resp.body);
}

Result<Tokens> readTokenAnswer(long status, std::string_view body) {
    TokenAnswer answer = RB_TRY(decodeTokenAnswer(body));
    if (status / 100 == 2 && !answer.access_token.empty()) {
        Claims c = claims(answer.access_token);
        return Tokens{answer.access_token, answer.refresh_token, c.sub, c.email, c.name};
    }
    TokenError te{static_cast<int>(status), answer.error, answer.error_description};
    Error err(te.text());
    err.detail = te;
    return fail(std::move(err));
}

Result<Tokens> refresh(const Context& ctx, const std::string& issuerURL, const std::string& clientID,
                       const std::string& refreshToken) {
    Endpoints ep = RB_TRY(discover(ctx, issuerURL));
    if (ctx.cancelled()) return fail(Context::canceledError());
    // Once sent, the request is seen through whatever becomes of ctx (it has its own
    // time limits): the provider may rotate the refresh token, and an answer never read
    // would leave the caller holding a used one.
    auto tokens = exchange(ctx.withoutCancel(), ep.token,
                           {{"client_id", clientID}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
    if (!tokens) return fail(refreshToken.empty() ? std::move(tokens).error() : withoutSecret(tokens.error(), refreshToken));
    if (tokens->Refresh.empty()) tokens->Refresh = refreshToken;
    return tokens;
}

Claims claims(const std::string& accessToken) {
    size_t first = accessToken.find('.');
    if (first == std::string::npos) return {};
    size_t second = accessToken.find('.', first + 1);
    std::string_view piece = std::string_view(accessToken).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    std::optional<std::string> payload = crypto::decodeBase64url(piece);
    if (!payload) return {};
    auto parsed = json::parse(*payload);
    if (!parsed || !parsed->is_object()) return {};
    Claims c{stringClaim(*parsed, "sub"), stringClaim(*parsed, "email"), stringClaim(*parsed, "name")};
    if (c.name.empty()) c.name = stringClaim(*parsed, "preferred_username");
    return c;
}

Result<std::string> readCallback(std::string_view query, std::string_view expectedState) {
    auto fields = http::formDecode(query);
    auto first = [&](std::string_view name) {
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        return it == fields.end() ? std::string() : it->second;
    };
    if (first("state") != expectedState) return failf("state mismatch");
    return first("code");
}

std::string randURL(size_t n) { return crypto::base64url(crypto::randomBytes(n)); }

}  // namespace oidc
