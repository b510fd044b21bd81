// The parts of the transports that do not depend on the system.
#include "agent/transport_internal.h"

#include <algorithm>

ConnectFailure tls_failure(const IoError& inner) {
  // Both texts of the inner error are carried over, the one for display and the one for
  // diagnostics, so wrapping it loses neither.
  return ConnectFailure{ConnectFailure::Stage::Tls,
                        IoError::custom(ErrorKind::Other, ErrorPayload{inner.display(), inner.diagnostic()})};
}

ConnectFailure owner_refused(const std::string& refusal) {
  return ConnectFailure{ConnectFailure::Stage::Owner, IoError::custom(ErrorKind::PermissionDenied, refusal)};
}

IoError handshake_eof() { return IoError::custom(ErrorKind::UnexpectedEof, "unexpected EOF during handshake"); }

std::optional<IoError> check_pinned_digest(std::span<const uint8_t> digest, const std::array<uint8_t, 32>& pinned) {
  // Giving both ends makes the lengths count as well: a digest that is not 32 bytes long is a
  // mismatch, and nothing is read past its end.
  if (std::equal(digest.begin(), digest.end(), pinned.begin(), pinned.end())) return std::nullopt;
  return IoError::custom(ErrorKind::Other, "the server certificate does not match the pinned SHA-256 digest");
}
