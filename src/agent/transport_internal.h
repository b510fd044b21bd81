// What the TCP and TLS halves of each system share; used only by this room's
// transport files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "agent/transport.h"
#include "notify/io_error.h"

// A failed handshake: kind Other, its payload the TLS layer's own error, so
// that the user sees that error's display text.
ConnectFailure tls_failure(const IoError& inner);

// The far end of the connection is not held by a system service.
ConnectFailure owner_refused(const std::string& refusal);

// The peer closed the connection during the handshake.
IoError handshake_eof();

// Nothing when the certificate's digest is the pinned one, else the mismatch.
std::optional<IoError> check_pinned_digest(std::span<const uint8_t> digest, const std::array<uint8_t, 32>& pinned);
