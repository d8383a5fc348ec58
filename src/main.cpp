// reelbox: upload and manage videos from the terminal.
#include "commands.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
    platform::initProcess();
    return run(Context::background(), platform::commandLineArgs(argc, argv));
}
