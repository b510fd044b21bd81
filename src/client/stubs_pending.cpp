// Placeholder bodies until this room is built; removed by its implementation.
#include <cstdlib>

#include "client/client_launch.h"

std::string choose_stage() { std::abort(); }
std::string exit_status_text(const ExitStatus&) { std::abort(); }
ExitStatus launch_client(std::string, std::string, OsString) { std::abort(); }
