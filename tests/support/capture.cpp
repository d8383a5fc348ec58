/*
 * Points the process-wide streams at in-memory ones while a command runs in this process, then
 * returns its status and captured text.
 */
#include "support/capture.hpp"

#include <filesystem>

CapturedStreams::CapturedStreams(std::string input) : in(std::move(input)) {
    setOutStream(&out);
    setErrStream(&err);
    setInStream(&in);
}

CapturedStreams::~CapturedStreams() {
    // Earlier streams are not put back, so captures must not nest.
    setOutStream(nullptr);
    setErrStream(nullptr);
    setInStream(nullptr);
}

RunResult runCommand(const std::vector<std::string>& args, std::string input) {
    return runCommand(Context::background(), args, std::move(input));
}

RunResult runCommand(const Context& ctx, const std::vector<std::string>& args, std::string input) {
    CapturedStreams streams(std::move(input));
    RunResult r;
    r.status = run(ctx, args);
    r.out = streams.out.str();
    r.err = streams.err.str();
    return r;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec, a failed removal does not throw out of the destructor, which would end the test
    // program.
    std::filesystem::remove_all(path_, ec);
}
