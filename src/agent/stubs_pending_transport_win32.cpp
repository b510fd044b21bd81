// Placeholder bodies until this part of the room is built; removed by its implementation.
#include <cstdlib>

#include "agent/transport.h"

Result<std::unique_ptr<Connector>, std::string> make_system_connector(const ConnectorOptions&) { std::abort(); }
