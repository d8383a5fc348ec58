#include "upload.hpp"

Status cmdUpload(const Context&, const Args&) { return failf("the {} command is not available yet", "upload"); }
