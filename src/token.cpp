#include "token.hpp"

Status cmdToken(const Context&, const Args&) { return failf("the {} command is not available yet", "token"); }
