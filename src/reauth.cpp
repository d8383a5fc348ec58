#include "reauth.hpp"

#include "config.hpp"
#include "platform.hpp"
#include "textfmt.hpp"

std::string loginCommand() { return useAspire() ? "USE_ASPIRE=1 reelbox login" : "reelbox login"; }

Result<AccessPair> resolveAuth(const Context& ctx) {
    std::string token(trimSpace(platform::getEnv("REELBOX_TOKEN")));
    if (!token.empty()) return AccessPair{serverBase(), token};
    OwnerAccessResult owner = RB_TRY(ownerAccess(ctx));
    return AccessPair{serverBase(&owner.cred), owner.token};
}

Result<OwnerAccessResult> ownerAccess(const Context&) {
    return failf("not logged in — run `{}` first", loginCommand());
}
