// The client over this build's transport: redirects followed and proxies chosen
// here, the same for every build; URL and form encoding; the time limits' words.
#include "http.hpp"

#include <filesystem>

#include "http_transport.hpp"
#include "httpurl.hpp"
#include "platform.hpp"
#include "textfmt.hpp"

namespace http {

namespace {

std::string upperHex(unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    return {'%', hex[c >> 4], hex[c & 0xF]};
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string queryEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (isUnreserved(c)) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += upperHex(c);
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A line break in a header would let outside text (a token from the environment, say)
// add headers of its own.
Status checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
            return failf("invalid header field name {}", quote(name));
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return failf("invalid header field value for {}", quote(name));
    }
    return {};
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout) : Client(Limits{.overall = timeout}) {}

Client::Client(Limits limits) : limits_(limits), transport_(newTransport()) {}

Client::~Client() = default;

Result<Response> Client::send(const Context& ctx, const Request& req, bool readBody) {
    auto transportError = [&](const Error& cause) {
        return fail(wrapError(fmt::format("{} {}: {}", req.method, quote(req.url), cause.message), cause));
    };
    if (auto refused = refusedScheme(req.url)) return transportError(Error(*refused));
    Hop hop{.method = req.method, .url = RB_TRY(parseURL(req.url)), .headers = req.headers};
    if (auto valid = checkHeaders(req.headers); !valid) return transportError(valid.error());
    if (ctx.cancelled()) return transportError(Context::canceledError());

    HopTime time{.limits = req.limits.value_or(limits_)};
    if (time.limits.overall.count() > 0) time.deadline = StallClock::Clock::now() + time.limits.overall;
    const ProxyEnv proxies = ProxyEnv::fromEnvironment();
    const std::string firstHost = hop.url.host;
    for (int redirects = 0;; ++redirects) {
        auto proxy = proxyFor(hop.url, proxies, transport_->proxySchemes());
        if (!proxy) return transportError(proxy.error());
        auto answer = transport_->send(ctx, hop, *proxy, req, readBody, time);
        if (!answer) return transportError(answer.error());
        if (!isRedirect(answer->status, answer->location))
            return Response{.status = answer->status, .url = hop.url.text(), .body = std::move(answer->body)};
        if (redirects == maxRedirects) return transportError(errorf("stopped after {} redirects", maxRedirects));
        auto next = nextHop(hop, answer->status, answer->location, firstHost);
        if (!next) return transportError(next.error());
        hop = std::move(*next);
    }
}

std::string stallCause(std::chrono::milliseconds stall) {
    if (stall.count() % 1000 == 0) return fmt::format("no data moved for {}s", stall.count() / 1000);
    return fmt::format("no data moved for {}ms", stall.count());
}

std::string timeoutCause(std::chrono::milliseconds overall) {
    return fmt::format("timed out after {} milliseconds", overall.count());
}

std::optional<std::string> refusedScheme(std::string_view url) {
    size_t colon = url.find(':');
    std::string scheme = colon == std::string_view::npos ? "" : toLower(url.substr(0, colon));
    if (scheme == "http" || scheme == "https") return std::nullopt;
    return fmt::format("unsupported protocol scheme {}", quote(scheme));
}

std::string caEnvironmentNote() {
    std::string note;
    for (const char* name : {caFileVariable, caDirVariable}) {
        std::string path = platform::getEnv(name);
        if (path.empty()) continue;
        std::error_code ec;
        bool exists = std::filesystem::exists(path, ec);
        note += fmt::format("; {}={}{}", name, quote(path), exists ? "" : " does not exist");
    }
    return note;
}

std::string caVariablesIgnoredNote(std::string_view file, std::string_view dir) {
    std::string names;
    if (!file.empty()) names = caFileVariable;
    if (!dir.empty()) names += names.empty() ? caDirVariable : fmt::format(" and {}", caDirVariable);
    if (names.empty()) return {};
    bool both = !file.empty() && !dir.empty();
    return fmt::format("; {} {} not used on Windows: add the certificate authority to the Windows certificate store", names,
                       both ? "are" : "is");
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = s[i] == '%' && i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
        int lo = hi >= 0 ? hexDigit(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string decodedPath(const std::string& url) {
    std::string_view rest(url);
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return {};
    rest.remove_prefix(scheme + 3);
    size_t pathStart = rest.find_first_of("/?#");
    if (pathStart == std::string_view::npos || rest[pathStart] != '/') return "/";
    rest.remove_prefix(pathStart);
    return percentDecode(rest.substr(0, rest.find_first_of("?#")));
}

std::string escapePathSegment(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
        if (keep) out += static_cast<char>(c);
        else out += upperHex(c);
    }
    return out;
}

std::string formEncode(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += queryEscape(k) + "=" + queryEscape(v);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> formDecode(std::string_view text) {
    auto decode = [](std::string_view s) {
        std::string plus(s);
        for (char& c : plus) {
            if (c == '+') c = ' ';
        }
        return percentDecode(plus);
    };
    std::vector<std::pair<std::string, std::string>> fields;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        fields.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    }
    return fields;
}

}  // namespace http
