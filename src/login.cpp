#include "login.hpp"

#include "client.hpp"
#include "config.hpp"
#include "flags.hpp"
#include "oidc.hpp"
#include "reauth.hpp"
#include "store.hpp"
#include "streams.hpp"
#include "textfmt.hpp"

Status cmdLogin(const Context& ctx, const Args& args) {
    std::string server;
    flags::FlagSet fs("login");
    fs.stringFlag("server", &server, "server base URL");
    RB_TRY(fs.parse(args));

    // A missing or damaged saved login only means there is nothing to reuse.
    auto saved = RB_TRY(loadSavedLogin(ctx));
    const Cred* prior = saved ? &*saved : nullptr;
    std::string base = server.empty() ? serverBase(prior) : server;
    std::string issuerURL = issuer(prior);
    std::string client = clientID(prior);

    auto tokens = oidc::login(ctx, issuerURL, client);
    if (!tokens) return fail(wrapPrefix("login", std::move(tokens).error()));

    std::string host(trimTrailingSlashes(base));
    std::string name = firstNonEmpty({tokens->Name, tokens->Email, tokens->Sub});
    {
        // Under the refresh lock: a refresh in flight must not put the old login back.
        auto lock = RB_TRY(lockSavedLogin(ctx));
        RB_TRY(saveCred(Cred{host, issuerURL, client, tokens->Sub, name, tokens->Refresh}));
    }

    // Saved before it is verified: a service that is down now doesn't undo the sign-in.
    if (auto listed = newClient(host)->ListVideos(ctx, tokens->Access, 1); !listed)
        printErr("warning: could not verify against {}: {} (saved anyway)\n", host, listed.error().message);
    printOut("Logged in to {} as {}\n", host, name);
    printOut("Upload your first video with: reelbox upload <file>\n");
    return {};
}
