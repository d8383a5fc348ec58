// reelbox: upload and manage videos from the terminal.
#include "commands.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
    platform::initProcess();
    return run(platform::commandLineArgs(argc, argv));
}
