#include "login.hpp"

Status cmdLogin(const Context&, const Args&) { return failf("the {} command is not available yet", "login"); }
