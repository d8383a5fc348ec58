/*
 * Runs the token subcommands: cmdToken picks one by its first word and hands it the remaining
 * arguments. Each checks its arguments before calling openOwnerSession, which may refresh the
 * saved login or start a browser sign-in, so a usage mistake costs neither. A failed step returns
 * its error at once through RB_TRY, so success is reported only after the service call went
 * through.
 */
#include "token.hpp"

#include "config.hpp"
#include "flags.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "reauth.hpp"
#include "streams.hpp"
#include "textfmt.hpp"

namespace {

// Token commands always act as the signed-in owner, so a machine token in the
// environment can never mint or revoke tokens.
Result<Session> openOwnerSession(const Context& ctx) {
    // openSession would not do here, because it takes REELBOX_TOKEN ahead of the saved login.
    OwnerAccessResult owner = RB_TRY(ownerAccess(ctx));
    return Session{newClient(serverBase(&owner.cred)), owner.token};
}

// "reelbox token YYYY-MM-DD" with the UTC date, whatever the local time zone.
std::string defaultTokenLabel(SysTime now) { return "reelbox token " + formatDate(now); }

// Identifier, label padded to 24 code points (never cut), activity.
std::string tokenLine(const TokenInfo& t, SysTime now) {
    std::string activity = t.LastUsed.empty() ? "never used" : "last used " + humanLastActive(t.LastUsed, now);
    // A label of 5 code points gets 19 spaces; one longer than 24 pushes the activity to the
    // right.
    return fmt::format("{}  {} {}\n", quoteIfUnprintable(t.ID), padRight(t.Label, 24), activity);
}

}  // namespace

Status cmdToken(const Context& ctx, const Args& args) {
    if (args.empty()) return failf("usage: reelbox token mint|list|revoke ...");
    const std::string& word = args[0];
    Args rest(args.begin() + 1, args.end());
    if (word == "mint" || word == "create") return cmdTokenMint(ctx, rest);
    if (word == "list" || word == "ls") return cmdTokenList(ctx, rest);
    if (word == "revoke" || word == "rm" || word == "delete") return cmdTokenRevoke(ctx, rest);
    return failf("unknown token subcommand {} (want mint|list|revoke)", quote(word));
}

Status cmdTokenMint(const Context& ctx, const Args& args, SysTime now) {
    std::string label;
    bool asJSON = false;
    flags::FlagSet fs("token mint");
    fs.stringFlag("label", &label, "name the token (helps you find it later)");
    fs.boolFlag("json", &asJSON, "print the token as JSON");
    RB_TRY(fs.parse(args));
    // An empty label given on the command line is treated like a missing one.
    if (label.empty()) label = defaultTokenLabel(now);

    Session s = RB_TRY(openOwnerSession(ctx));
    TokenInfo t = RB_TRY(s.client->CreateToken(ctx, s.token, label));
    if (asJSON) {
        printJSON(json::encode(t));
        return {};
    }
    printOut("Minted token {} (id {}):\n\n  {}\n\n", quote(t.Label), quoteIfUnprintable(t.ID), t.Token);
    printOut("Store it now — it will not be shown again. Use it as:\n");
    printOut("  REELBOX_TOKEN={} reelbox upload <file>\n", t.Token);
    return {};
}

Status cmdTokenList(const Context& ctx, const Args& args) {
    bool asJSON = false;
    flags::FlagSet fs("token list");
    fs.boolFlag("json", &asJSON, "print tokens as JSON");
    RB_TRY(fs.parse(args));

    Session s = RB_TRY(openOwnerSession(ctx));
    TokenList tokens = RB_TRY(s.client->ListTokens(ctx, s.token));
    // This comes before the check for an empty list, so scripts asking for JSON never get the "No
    // machine tokens" sentence.
    if (asJSON) {
        printJSON(json::encode(tokens));
        return {};
    }
    // A missing list and an empty one are reported alike; the first test must precede the
    // dereference.
    if (!tokens || tokens->empty()) {
        printOut("No machine tokens. Mint one with: reelbox token mint\n");
        return {};
    }
    // One reading of the clock serves the whole list, so all ages are measured from the same
    // moment.
    auto now = std::chrono::system_clock::now();
    std::string out;
    for (const auto& t : *tokens) out += tokenLine(t, now);
    outStream().write(out);
    return {};
}

Status cmdTokenRevoke(const Context& ctx, const Args& args) {
    // The identifier is taken as typed, even when it looks like a flag.
    if (args.empty()) return failf("usage: reelbox token revoke <ID>");
    const std::string& id = args[0];
    Session s = RB_TRY(openOwnerSession(ctx));
    RB_TRY(s.client->RevokeToken(ctx, s.token, id));
    printOut("Revoked token {}\n", quoteIfUnprintable(id));
    return {};
}
