// reelbox: upload and manage videos from the terminal.
#include <csignal>

#include "commands.hpp"

int main(int argc, char** argv) {
    // A closed output pipe must surface as a write error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    return run(Args(argv + 1, argv + argc));
}
