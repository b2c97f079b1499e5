#pragma once
// A port on 127.0.0.1 where a connection is refused at once, for as long as the test process runs.
#include <string>

namespace test {

// The port of a socket bound to 127.0.0.1 and never listening, held open until the process ends:
// a connection to it is refused, and no other server (of this process or of a test running beside
// it) can take the port meanwhile, as it could take a port that was merely freed. Throws when no
// port can be bound.
int refusingPort();

// "http://127.0.0.1:" + refusingPort() + path.
std::string refusingPortURL(const std::string& path = "/");

}  // namespace test
