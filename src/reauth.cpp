#include "reauth.hpp"

#include "config.hpp"
#include "crypto.hpp"
#include "platform.hpp"
#include "streams.hpp"
#include "textfmt.hpp"

namespace {

// The command goes on with the fresh tokens whether or not they are saved, but the
// user learns now, not from the next command, that the login will be gone.
void saveRenewedLogin(const Cred& cred) {
    auto saved = saveCred(cred);
    if (saved) return;
    printErr("warning: could not save the renewed login to {}: {}; the next command will need `{}`\n", credPath(),
             saved.error().message, loginCommand());
}

// The browser sign-in runs without the lock, since it may take minutes; the saved
// login is read again afterwards. Whoever saved a login in the meantime (a `login`,
// another renewal) keeps it; otherwise the renewed one replaces the expired one.
Result<oidc::Tokens> signInAgain(const Context& ctx, Cred& cred, LoginWait wait) {
    printErr("Your saved login for {} has expired \u2014 starting sign-in\u2026\n", serverBase(&cred));
    auto tokens = oidc::login(ctx, issuer(&cred), clientID(&cred));
    if (!tokens) {
        Error cause = std::move(tokens).error();
        std::string msg = fmt::format("re-login: {} (or run `{}` manually)", cause.message, loginCommand());
        return fail(wrapError(std::move(msg), std::move(cause)));
    }
    std::string expired = cred.RefreshToken;
    cred.RefreshToken = tokens->Refresh;
    cred.Sub = tokens->Sub;
    cred.DisplayName = firstNonEmpty({tokens->Name, tokens->Email, tokens->Sub});
    {
        auto lock = RB_TRY(lockSavedLogin(ctx, wait));
        auto current = loadCred();
        if (!current || current->RefreshToken == expired) saveRenewedLogin(cred);
    }
    printErr("Logged in as {} \u2014 continuing.\n", cred.DisplayName);
    return tokens;
}

}  // namespace

std::string loginCommand() { return useAspire() ? "USE_ASPIRE=1 reelbox login" : "reelbox login"; }

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) {
        if (!v.empty()) return std::string(v);
    }
    return "";
}

bool interactive() { return platform::isTerminal(errStream().handle()); }

Result<locks::Held> lockSavedLogin(const Context& ctx, LoginWait wait) {
    auto tell = [] { printErr("waiting for another reelbox run to finish with the saved login\u2026\n"); };
    return locks::acquire(ctx, lockFilePath(), "cred.json", wait == LoginWait::told ? tell : std::function<void()>());
}

bool loginExpired(const Error& err) {
    const oidc::TokenError* te = err.find<oidc::TokenError>();
    return te && te->Code == "invalid_grant";
}

std::string machineAccount(const std::string& token) { return crypto::hex(crypto::sha256(token)); }

std::string loginAccount(const std::string& issuer, const std::string& sub) {
    return sub.empty() ? issuer : issuer + "|" + sub;
}

Result<AccessPair> resolveAuth(const Context& ctx, LoginWait wait) {
    std::string token(trimSpace(platform::getEnv("REELBOX_TOKEN")));
    if (!token.empty()) return AccessPair{serverBase(), token, machineAccount(token)};
    OwnerAccessResult owner = RB_TRY(ownerAccess(ctx, wait));
    return AccessPair{serverBase(&owner.cred), owner.token, loginAccount(issuer(&owner.cred), owner.cred.Sub)};
}

Result<Session> openSession(const Context& ctx, LoginWait wait) {
    AccessPair access = RB_TRY(resolveAuth(ctx, wait));
    return Session{newClient(access.server), access.token, access.account};
}

Result<std::optional<Cred>> loadSavedLogin(const Context& ctx, LoginWait wait) {
    auto cred = loadCred();
    if (!cred && !platform::isNotExist(cred.error())) {
        auto lock = RB_TRY(lockSavedLogin(ctx, wait));
        cred = loadCred();
    }
    if (!cred) return std::optional<Cred>();
    return std::move(*cred);
}

Result<OwnerAccessResult> ownerAccess(const Context& ctx, LoginWait wait) {
    auto cred = RB_TRY(loadSavedLogin(ctx, wait));
    if (!cred) return failf("not logged in \u2014 run `{}` first", loginCommand());
    oidc::Tokens tokens = RB_TRY(freshTokens(ctx, *cred, wait));
    return OwnerAccessResult{std::move(*cred), std::move(tokens.Access)};
}

Result<oidc::Tokens> freshTokens(const Context& ctx, Cred& cred, LoginWait wait) {
    Error err;
    {
        auto lock = RB_TRY(lockSavedLogin(ctx, wait));
        // Another call may have rotated the refresh token since cred was read.
        if (auto current = loadCred()) cred = std::move(*current);

        auto tokens = oidc::refresh(ctx, issuer(&cred), clientID(&cred), cred.RefreshToken);
        if (tokens) {
            if (tokens->Refresh != cred.RefreshToken) {
                cred.RefreshToken = tokens->Refresh;
                saveRenewedLogin(cred);
            }
            // A call cancelled during the refresh stops here, its rotated token saved.
            if (ctx.cancelled()) return fail(Context::canceledError());
            return tokens;
        }
        err = std::move(tokens).error();
    }
    if (!loginExpired(err)) return fail(wrapPrefix("refresh", std::move(err)));
    if (interactive()) return signInAgain(ctx, cred, wait);
    return failf("saved login for {} has expired ({})\n\nRe-authenticate with:\n\n  {}\n\nthen re-run this command",
                 serverBase(&cred), err.message, loginCommand());
}
