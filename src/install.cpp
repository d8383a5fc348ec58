#include "install.hpp"

Status cmdInstall(const Context&, const Args&) { return failf("the {} command is not available yet", "install"); }
