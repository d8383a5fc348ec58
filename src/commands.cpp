#include "commands.hpp"

#include <map>

#include "config.hpp"
#include "install.hpp"
#include "login.hpp"
#include "mcp.hpp"
#include "streams.hpp"
#include "textfmt.hpp"
#include "token.hpp"
#include "upload.hpp"
#include "version.hpp"
#include "videos.hpp"

namespace {

const std::map<std::string, CommandHandler, std::less<>> commandTable = {
    {"login", cmdLogin},       {"upload", cmdUpload},     {"list", cmdList},       {"ls", cmdList},
    {"videos", cmdList},       {"video", cmdList},        {"show", cmdShow},       {"edit", cmdEdit},
    {"chapters", cmdChapters}, {"chapter", cmdChapters},  {"rm", cmdRm},           {"delete", cmdRm},
    {"remove", cmdRm},         {"token", cmdToken},       {"tokens", cmdToken},    {"mcp", cmdMCP},
    {"install", cmdInstall},
};

std::string commandLine(std::string_view left, std::string_view description) {
    return padRight(fmt::format("  {}", left), 40) + std::string(description) + "\n";
}

std::string flagLine(std::string_view command, std::string_view flag, std::string_view description) {
    std::string line = fmt::format("  {} {}", padRight(command, 8), flag);
    if (description.empty()) return line + "\n";
    return padRight(line, 40) + std::string(description) + "\n";
}

std::string envLine(std::string_view name, std::string_view description) {
    return padRight(fmt::format("     {}", name), 24) + std::string(description) + "\n";
}

}  // namespace

std::string usageText() {
    std::string u = "reelbox — upload and manage videos from the terminal\n\nUsage:\n";
    u += commandLine("reelbox login", "Log in to an Reelbox server (OIDC)");
    u += commandLine("reelbox upload <FILE>", "Chunked resumable upload");
    u += commandLine("reelbox list | ls", "List your videos");
    u += commandLine("reelbox show <ID>", "Show one video's metadata");
    u += commandLine("reelbox edit <ID>", "Update title/description/privacy/password");
    u += commandLine("reelbox chapters <ID>", "Set or add chapter markers");
    u += commandLine("reelbox rm <ID>", "Delete a video");
    u += commandLine("reelbox token mint|list|revoke", "Manage machine bearer tokens");
    u += commandLine("reelbox mcp", "Run the stdio MCP server (upload/list/show tools)");
    u += commandLine("reelbox install [aspire]", "Wire ./.mcp.json to run `reelbox mcp`");
    u += commandLine("reelbox version", "Print the version");
    u += "\nFlags:\n";
    u += flagLine("login", "--server <url>", fmt::format("Server base URL (default {})", productionBaseURL));
    u += flagLine("upload", "--title <text>", "Video title (default: the file name)");
    u += flagLine("upload", "--description <text>", "Video description");
    u += flagLine("upload", "--privacy <tier>", "public | unlisted | password | private (default unlisted)");
    u += flagLine("upload", "--password <text>", "Required when --privacy password");
    u += flagLine("upload", "--tag <text>", "Repeatable — attach a tag");
    u += flagLine("upload", "--wait", "Block until server-side processing finishes");
    u += flagLine("upload", "--json", "Print the resulting video as JSON");
    u += flagLine("list", "--json", "Print videos as JSON");
    u += flagLine("list", "--limit <n>", "Cap the number of videos returned");
    u += flagLine("show", "--json", "Print the video as JSON");
    u += flagLine("edit", "--title/--description/--privacy/--password <text>", "");
    u += flagLine("chapters", "--set <file.json>", "Replace all chapters from a JSON file");
    u += flagLine("chapters", "--add \"MM:SS=Title\"", "Append a single chapter");
    u += flagLine("rm", "--force", "Skip the confirmation prompt");
    u += flagLine("token mint", "--label <text>", "Name the token (helps you find it later)");
    u += "\nEnv: REELBOX_SERVER, REELBOX_ISSUER, REELBOX_CLIENT_ID, REELBOX_HOME\n";
    u += envLine("REELBOX_TOKEN", "bearer token — skips OIDC login (CI / agents with no browser)");
    u += envLine("USE_ASPIRE=1", "use the local Aspire dev server (tunnel) for every command");
    return u;
}

void usage() { errStream().write(usageText()); }

namespace {

// Commands return their failures; one that throws (out of memory) fails the same way.
Status runHandler(CommandHandler handler, const Context& ctx, const Args& args) {
    try {
        return handler(ctx, args);
    } catch (...) {
        return fail(caughtError(std::current_exception()));
    }
}

}  // namespace

int run(const Context& ctx, const Args& args) {
    if (args.empty()) {
        usage();
        return 2;
    }
    const std::string& command = args[0];
    if (auto it = commandTable.find(command); it != commandTable.end()) {
        Args rest(args.begin() + 1, args.end());
        if (auto st = runHandler(it->second, ctx, rest); !st) {
            printErr("error: {}\n", st.error().message);
            return 1;
        }
        return 0;
    }
    if (command == "version" || command == "--version" || command == "-v") {
        printOut("reelbox {}\n", version);
        return 0;
    }
    if (command == "help" || command == "-h" || command == "--help") {
        usage();
        return 0;
    }
    printErr("unknown command {}\n\n", quote(command));
    usage();
    return 2;
}
