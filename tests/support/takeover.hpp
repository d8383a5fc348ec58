// Answers only test servers give, through the loopback server's Response::takeOver:
// a connection closed without a word, and bytes sent as they are, in pieces with a
// pause after each but the last (a server that trickles, or stalls mid-answer).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "httpserver.hpp"

using TakeOver = std::function<void(httpserver::Connection&)>;

TakeOver dropConnection();
// piece 0 sends bytes in one piece.
TakeOver sendRaw(std::string bytes, size_t piece = 0, std::chrono::milliseconds pause = {});
