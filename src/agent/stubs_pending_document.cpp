// Placeholder bodies until this part of the room is built; removed by its implementation.
#include <cstdlib>

#include "agent/client_info.h"

Result<InfoDocument, std::string> parse_info_document(std::string_view) { std::abort(); }
std::string DecodingError::display() const { std::abort(); }
std::string DecodingError::debug() const { std::abort(); }
Result<ClientInfo, DecodingError> decode_client_info(const InfoDocument&) { std::abort(); }
