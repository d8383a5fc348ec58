#include "httpurl.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "http.hpp"
#include "platform.hpp"
#include "textfmt.hpp"

namespace http {

namespace {

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the scheme that s starts with (before ":"), 0 when it has none.
size_t schemeLength(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSchemeChar(s[i], i == 0)) ++i;
    return i > 0 && i < s.size() && s[i] == ':' ? i : 0;
}

int defaultPort(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

bool hasForbiddenByte(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

Result<int> parsePort(std::string_view s) {
    int port = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535)
        return failf("invalid port {}", quote(s));
    return port;
}

// RFC 3986 dot-segment removal, for references resolved against a base.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 1;  // paths here always begin with "/"
    bool trailingSlash = false;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        trailingSlash = seg == "." || seg == "..";
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
        } else if (seg != ".") {
            out.push_back(seg);
        }
        start = end + 1;
    }
    std::string result;
    for (auto seg : out) result += "/" + std::string(seg);
    if (trailingSlash || result.empty()) result += "/";
    return result;
}

std::string escapeUnsafeBytes(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool isIPv4Loopback(std::string_view host) {
    // 127.0.0.0/8, written as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    size_t start = 0;
    while (start <= host.size()) {
        size_t end = std::min(host.find('.', start), host.size());
        int v = -1;
        auto [p, ec] = std::from_chars(host.data() + start, host.data() + end, v);
        if (ec != std::errc() || p != host.data() + end || v > 255) return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

// Whether one NO_PROXY entry covers host and port (Go's rules: "example.com" covers
// the domain and its subdomains, ".example.com" and "*.example.com" only subdomains,
// an optional ":port" narrows the entry to that port).
bool noProxyEntryCovers(std::string entry, std::string_view host, int port) {
    std::string entryPort;
    size_t colon = entry.rfind(':');
    bool bracketed = entry.starts_with('[');
    if (colon != std::string::npos && (bracketed ? entry.find(']') < colon : entry.find(':') == colon)) {
        entryPort = entry.substr(colon + 1);
        entry.resize(colon);
    }
    if (bracketed && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with('.')) return host.size() > entry.size() && host.ends_with(entry);
    return isDomainOrSubdomain(host, entry);
}

bool noProxyCovers(std::string_view noProxy, const URL& url) {
    std::string host = toLower(url.host);
    std::string list = toLower(noProxy);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = std::min(list.find(',', start), list.size());
        std::string entry(trimSpace(std::string_view(list).substr(start, end - start)));
        if (entry == "*") return true;
        if (!entry.empty() && noProxyEntryCovers(entry, host, url.port)) return true;
        start = end + 1;
    }
    return false;
}

std::string envEither(const char* upper, const char* lower) {
    std::string v = platform::getEnv(upper);
    return v.empty() ? platform::getEnv(lower) : v;
}

// Splits an absolute URL; a failure says only what is wrong, not the URL.
Result<URL> splitURL(std::string_view s) {
    auto bad = [](std::string_view why) { return fail(Error(std::string(why))); };
    size_t schemeLen = schemeLength(s);
    if (schemeLen == 0 || s.substr(schemeLen, 3) != "://") return bad("missing or malformed scheme");
    if (hasForbiddenByte(s)) return bad("invalid character in URL");
    URL u;
    u.scheme = toLower(s.substr(0, schemeLen));
    std::string_view rest = s.substr(schemeLen + 3);
    rest = rest.substr(0, rest.find('#'));
    size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.userInfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    u.authority = std::string(authority);
    u.target = std::string(rest.substr(authorityEnd));
    if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");

    std::string_view portText;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return bad("junk after IPv6 literal");
        if (!after.empty()) portText = after.substr(1);
    } else {
        size_t colon = authority.find(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (u.host.empty()) return bad("missing host");
    if (u.host.find_first_of("[]<>\"{}|\\^`%") != std::string::npos) return bad("invalid host");
    u.port = defaultPort(u.scheme);
    if (!portText.empty()) {
        auto port = parsePort(portText);
        if (!port) return bad(port.error().message);
        u.port = *port;
    }
    return u;
}

void dropHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

// A proxy address split at the end of its user information: the last "@" before the
// path that follows the first "@", since a password may hold "/" or "#" unescaped and
// not a character of it may reach a message, while an "@" in the path must not make
// a host of what follows it.
struct SplitAddress {
    std::string_view userInfo;
    std::string rest;  // the address without it
};

SplitAddress splitUserInfo(std::string_view address) {
    size_t start = address.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t first = address.find('@', start);
    if (first == std::string_view::npos) return {{}, std::string(address)};
    size_t path = address.find_first_of("/?#", first);
    size_t at = address.rfind('@', path == std::string_view::npos ? path : path - 1);
    return {address.substr(start, at - start), std::string(address.substr(0, start)) + std::string(address.substr(at + 1))};
}

}  // namespace

Result<URL> parseURL(std::string_view s) {
    auto u = splitURL(s);
    if (!u) return failf("parse {}: {}", quote(s), u.error().message);
    return u;
}

std::string schemeOf(std::string_view url) { return toLower(url.substr(0, schemeLength(url))); }

std::string resolveReference(const URL& base, std::string_view location) {
    std::string ref = escapeUnsafeBytes(location.substr(0, location.find('#')));
    if (schemeLength(ref) > 0) return ref;
    if (ref.starts_with("//")) return base.scheme + ":" + ref;
    std::string basePath = base.target.substr(0, base.target.find('?'));
    if (ref.empty()) return base.text();
    if (ref[0] == '?') return base.origin() + basePath + ref;
    size_t queryAt = std::min(ref.find('?'), ref.size());
    std::string path = ref.substr(0, queryAt), query = ref.substr(queryAt);
    if (path[0] != '/') path = basePath.substr(0, basePath.rfind('/') + 1) + path;
    return base.origin() + removeDotSegments(path) + query;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view domain) {
    std::string h = toLower(host), d = toLower(domain);
    if (h == d) return true;
    // IP literals match only themselves.
    if (h.find(':') != std::string::npos || d.empty()) return false;
    return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

bool isLoopbackHost(std::string_view host) {
    std::string h = toLower(host);
    return h == "localhost" || h == "::1" || isIPv4Loopback(h);
}

bool isRedirect(long status, std::string_view location) {
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return redirect && !location.empty();
}

Result<Hop> nextHop(const Hop& from, long status, std::string_view location, std::string_view firstHost) {
    std::string target = resolveReference(from.url, location);
    if (auto refused = refusedScheme(target)) return failf("redirect to {}: {}", quote(target), *refused);
    Hop next = from;
    next.url = RB_TRY(parseURL(target));
    bool toGet = (status == 303 && from.method != "HEAD") || ((status == 301 || status == 302) && from.method == "POST");
    if (toGet) {
        next.method = "GET";
        next.withBody = false;
        dropHeader(next.headers, "content-type");
    }
    // A token sent over http after https would travel in clear text.
    bool downgraded = from.url.scheme == "https" && next.url.scheme == "http";
    if (downgraded || !isDomainOrSubdomain(next.url.host, firstHost)) dropHeader(next.headers, "authorization");
    return next;
}

ProxyEnv ProxyEnv::fromEnvironment() {
    return {.httpProxy = envEither("HTTP_PROXY", "http_proxy"),
            .httpsProxy = envEither("HTTPS_PROXY", "https_proxy"),
            .noProxy = envEither("NO_PROXY", "no_proxy")};
}

std::string withoutUserInfo(std::string_view proxyAddress) { return splitUserInfo(proxyAddress).rest; }

Result<ProxyChoice> proxyFor(const URL& url, const ProxyEnv& env, std::span<const std::string_view> schemes) {
    if (isLoopbackHost(url.host) || noProxyCovers(env.noProxy, url)) return ProxyChoice{ProxyChoice::Direct};
    const std::string& setting = url.scheme == "https" ? env.httpsProxy : env.httpProxy;
    if (setting.empty()) return ProxyChoice{};
    auto refuse = [&](std::string_view why) { return failf("proxy {}: {}", quote(withoutUserInfo(setting)), why); };
    std::string address = setting.find("://") == std::string::npos ? "http://" + setting : setting;
    SplitAddress split = splitUserInfo(address);
    auto proxy = splitURL(split.rest);
    if (!proxy) return refuse(proxy.error().message);
    if (std::find(schemes.begin(), schemes.end(), proxy->scheme) == schemes.end())
        return refuse(fmt::format("unsupported proxy scheme {}", quote(proxy->scheme)));
    std::string host = proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
    int port = proxy->port != 0 ? proxy->port : 1080;  // SOCKS
    ProxyChoice named{ProxyChoice::Named, proxy->scheme, host + ":" + std::to_string(port)};
    size_t colon = split.userInfo.find(':');
    named.user = percentDecode(split.userInfo.substr(0, colon));
    if (colon != std::string_view::npos) named.password = percentDecode(split.userInfo.substr(colon + 1));
    return named;
}

}  // namespace http
