// Windows offers pseudo-consoles, not pseudo-terminals; the tests that need one skip.
#include "support/pty.hpp"

#include <stdexcept>

bool PseudoTerminal::available() { return false; }
PseudoTerminal::PseudoTerminal(bool) { throw std::logic_error("no pseudo-terminal on Windows"); }
PseudoTerminal::~PseudoTerminal() = default;
void PseudoTerminal::type(const std::string&) {}
std::string PseudoTerminal::read() { return {}; }
