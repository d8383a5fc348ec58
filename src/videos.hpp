// Managing videos: list, show, edit, chapters, rm.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "client.hpp"
#include "commands.hpp"

Status cmdList(const Context& ctx, const Args& args);
Status cmdShow(const Context& ctx, const Args& args);
Status cmdEdit(const Context& ctx, const Args& args);
Status cmdChapters(const Context& ctx, const Args& args);
Status cmdRm(const Context& ctx, const Args& args);

// The labelled block of one video, on the output stream.
void printVideo(const Video& v);
// "M:SS" or "H:MM:SS".
std::string formatTimestamp(int64_t seconds);

// The access pair and a client on its server, as every video command starts.
struct Session {
    std::unique_ptr<Client> client;
    std::string token;
};
Result<Session> openSession(const Context& ctx);
