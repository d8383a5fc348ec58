// What every command handler is given: the arguments after its command word. Apart
// from the command table, so that the commands and the table that names them do not
// include each other.
#pragma once

#include <string>
#include <vector>

#include "context.hpp"
#include "error.hpp"

using Args = std::vector<std::string>;
using CommandHandler = Status (*)(const Context&, const Args&);
