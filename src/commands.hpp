// The command table, the usage text and the dispatch of one run.
#pragma once

#include <string>

#include "args.hpp"

std::string usageText();
void usage();  // writes the usage text to the error stream

// Runs one command line (without the program name) in ctx and returns the exit status.
int run(const Context& ctx, const Args& args);
