#include "videos.hpp"

Status cmdEdit(const Context&, const Args&) { return failf("the {} command is not available yet", "edit"); }
Status cmdChapters(const Context&, const Args&) { return failf("the {} command is not available yet", "chapters"); }
Status cmdRm(const Context&, const Args&) { return failf("the {} command is not available yet", "rm"); }
