// The command table, the usage text and the dispatch of one run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "error.hpp"

using Args = std::vector<std::string>;
using CommandHandler = Status (*)(const Context&, const Args&);

inline constexpr std::string_view version = REELBOX_VERSION;

std::string usageText();
void usage();  // writes the usage text to the error stream

// Runs one command line (without the program name) and returns the exit status.
int run(const Args& args);
