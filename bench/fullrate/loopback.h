#pragma once

#include <cstdint>

namespace fullrate_bench {

// Loopback sockets for the bench's stations and the ports it gives the programs.
uint16_t portOf(int fd);
int boundSocket(int type);
// A port nobody holds now, for the programs to bind.
uint16_t freePort(int type);
void setReceiveTimeout(int fd);

}  // namespace fullrate_bench
