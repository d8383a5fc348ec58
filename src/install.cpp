/*
 * Wires the reelbox MCP server into the .mcp.json of the current directory. cmdInstall picks the
 * target: production needs no variables, while for Aspire it runs `aspire describe` through
 * aspireResolve, and aspireTargetFrom reads an endpoint and perhaps an issuer out of the output.
 * Either way writeMcpEntry then reads the file, replaces the one server entry and writes the whole
 * document back. The write comes last, so a file that cannot be understood or a resource that
 * cannot be resolved leaves .mcp.json as it was.
 */
#include "install.hpp"

#include "json.hpp"
#include "platform.hpp"
#include "streams.hpp"
#include "textfmt.hpp"

namespace {

// The file lives in the current working directory; no search upwards.
constexpr const char* mcpConfigFile = ".mcp.json";
// Asked for when `reelbox install aspire` comes without a resource name or with a blank one.
constexpr std::string_view defaultResource = "video";

// The merge needs an object to work on, and a file we cannot understand is the
// user's work: refuse rather than replace it.
Result<json::Value> readMcpConfig() {
    auto data = platform::readFile(mcpConfigFile);
    if (!data) {
        // A first install finds no file and starts from an empty object. Other read errors are
        // passed on, since going ahead would write a document without the entries already there.
        if (platform::isNotExist(data.error())) return json::Value::object();
        return fail(std::move(data).error());
    }
    // A number such as 1.50 is held as its source text, so writeMcpEntry puts it back as 1.50 and
    // not as 1.5.
    auto doc = json::parse(*data, {.keepNumberText = true});
    if (!doc) {
        return fail(wrapError(fmt::format("{} is not valid JSON, so it was left unchanged: {}", mcpConfigFile,
                                          doc.error().message),
                              doc.error()));
    }
    if (!doc->is_object()) {
        return failf("{} holds a JSON {} instead of an object, so it was left unchanged", mcpConfigFile,
                     json::typeName(*doc));
    }
    return std::move(*doc);
}

json::Value serverEntry(const EntryEnv& env) {
    json::Value entry = json::Value::object();
    entry["command"] = "reelbox";
    entry["args"] = json::Value::array({"mcp"});
    // A production entry has no env key at all, not an empty one.
    if (!env.empty()) entry["env"] = json::encode(env);
    return entry;
}

// The part of `aspire describe` output that matters; the rest is the tool's own.
struct AspireURL {
    std::string name;
    std::string url;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("name", &AspireURL::name), json::field("url", &AspireURL::url)};
    }
};

struct AspireResource {
    std::vector<AspireURL> urls;
    json::Value environment;  // values of any JSON type
    static constexpr auto jsonFields() {
        return std::tuple{json::field("urls", &AspireResource::urls),
                          json::field("environment", &AspireResource::environment)};
    }
};

struct AspireDescription {
    std::vector<AspireResource> resources;
    static constexpr auto jsonFields() { return std::tuple{json::field("resources", &AspireDescription::resources)}; }
};

Result<AspireDescription> parseDescription(std::string_view out) {
    // A banner or log line may precede the JSON document.
    if (size_t brace = out.find('{'); brace != std::string_view::npos) out.remove_prefix(brace);
    auto desc = json::parseAs<AspireDescription>(out);
    if (desc) {
        // A null environment is accepted. Another type than object turns desc itself into a
        // failure, so that it gets the same prefix below as a syntax error.
        for (const auto& r : desc->resources) {
            if (!r.environment.is_null() && !r.environment.is_object()) {
                desc = fail(json::typeError(r.environment, "object", "environment"));
                // The assignment has destroyed the vector being looped over, so the loop must end
                // here.
                break;
            }
        }
    }
    if (!desc) return fail(wrapPrefix("parse `aspire describe` JSON", std::move(desc).error()));
    return desc;
}

// An environment value counts only as a string that starts with "http".
std::string httpVariable(const json::Value& environment, const char* name) {
    // The lookup on a const object requires the key to exist, hence contains first.
    if (!environment.is_object() || !environment.contains(name)) return "";
    const json::Value& value = environment[name];
    if (!value.is_string()) return "";
    const auto& s = value.get_ref<const std::string&>();
    return s.starts_with("http") ? s : "";
}

// PUBLIC_BASE_URL wins over the listed URLs, of which the first http or https one is taken; a tcp
// entry before it is passed over. An empty result becomes an error in aspireTargetFrom.
std::string endpointOf(const AspireResource& r) {
    if (std::string base = httpVariable(r.environment, "PUBLIC_BASE_URL"); !base.empty()) {
        return std::string(trimTrailingSlashes(base));
    }
    for (const auto& u : r.urls) {
        if (u.url.starts_with("http")) return std::string(trimTrailingSlashes(u.url));
    }
    return "";
}

}  // namespace

std::string userHome() { return platform::homeDir().value_or("."); }

Status writeMcpEntry(const EntryEnv& env) {
    json::Value doc = RB_TRY(readMcpConfig());
    json::Value& servers = doc["mcpServers"];
    // The lookup above creates a missing key as null, which becomes an object here like any other
    // value that is not one.
    if (!servers.is_object()) servers = json::Value::object();
    // The entry is replaced whole, not merged: a production install after an Aspire one drops the
    // REELBOX_ variables of the latter.
    servers["reelbox"] = serverEntry(env);
    std::string text = json::write(doc, {.indent = 2, .sortKeys = true}) + "\n";
    return platform::writeFileAtomic(mcpConfigFile, text, 0644, true);
}

// The caller passes a background context, so the child runs without a time limit.
Result<AspireTarget> aspireResolve(const Context&, const std::string& resource) {
    auto run = platform::runCaptured({"aspire", "describe", resource, "--format", "Json", "--non-interactive", "--nologo"});
    if (!run) {
        // The message is built in its own statement because the next one moves the error it reads
        // from.
        std::string msg = fmt::format("`aspire describe {}` failed \u2014 is the AppHost running (`aspire run`)? {}",
                                      resource, run.error().message);
        return fail(wrapError(std::move(msg), std::move(run).error()));
    }
    return aspireTargetFrom(run->out, resource);
}

// Works on text alone, without starting a process. Only the first resource counts; a missing
// endpoint is an error, a missing issuer is not.
Result<AspireTarget> aspireTargetFrom(std::string_view describeOutput, const std::string& resource) {
    AspireDescription desc = RB_TRY(parseDescription(describeOutput));
    if (desc.resources.empty()) return failf("resource {} not found in the running AppHost", quote(resource));
    const AspireResource& first = desc.resources.front();
    // Only the endpoint loses trailing slashes. The issuer stays as published, since OIDC compares
    // issuers as exact strings.
    AspireTarget target{endpointOf(first), httpVariable(first.environment, "OIDC_ISSUER")};
    if (target.endpoint.empty()) return failf("no endpoint URL found for resource {}", quote(resource));
    return target;
}

Status cmdInstall(const Context& ctx, const Args& args) {
    if (args.empty() || args[0] != "aspire") {
        RB_TRY(writeMcpEntry({}));
        printOut("Wired reelbox into .mcp.json \u2192 production (default server).\n");
        printOut("(Requires `reelbox` on PATH and a prior `reelbox login`, or REELBOX_TOKEN in the environment.)\n");
        return {};
    }
    std::string resource = args.size() > 1 && !trimSpace(args[1]).empty() ? args[1] : std::string(defaultResource);
    // Resolved before anything is written, so a stopped AppHost does not cost the user a working
    // entry.
    AspireTarget target = RB_TRY(aspireResolve(ctx, resource));
    // The separate home keeps the local login apart from the production credentials.
    EntryEnv env{{"REELBOX_SERVER", target.endpoint}, {"REELBOX_HOME", platform::joinPath(userHome(), ".reelbox-aspire")}};
    if (!target.issuer.empty()) env["REELBOX_ISSUER"] = target.issuer;
    RB_TRY(writeMcpEntry(env));

    // The login must run with the same REELBOX_HOME as the entry just written, or the server would
    // look for its credentials in another directory.
    std::string hint = fmt::format("  REELBOX_HOME={}", quote(env["REELBOX_HOME"]));
    if (!target.issuer.empty()) hint += fmt::format(" REELBOX_ISSUER={}", quote(target.issuer));
    hint += " reelbox login --server " + target.endpoint;
    printOut("Wired reelbox into .mcp.json \u2192 local Aspire \u2014 {}.\n", target.endpoint);
    printOut("Log into the local server (separate cred dir):\n");
    // Passed as an argument, not as the format string, because braces in a path or URL would be
    // read as placeholders.
    printOut("{}\n", hint);
    printOut("(If the local server runs open / no-OIDC, login isn't needed.)\n");
    return {};
}
