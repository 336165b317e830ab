/*
 * Opens a pseudo terminal pair and closes both ends with the object.
 */
#include "pseudo_terminal.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace fullrate_bench {

PTY::PTY() {
    char path[256] = {};
    openpty(&master, &slave, path, nullptr, nullptr);
    name = path;
    termios mode{};
    tcgetattr(slave, &mode);
    // Otherwise the terminal would echo and alter binary bytes.
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
}

PTY::~PTY() {
    close(master);
    close(slave);
}

}  // namespace fullrate_bench
