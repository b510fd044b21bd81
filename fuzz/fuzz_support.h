// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A broken property ends the run, so that libFuzzer keeps the input.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// The bytes as little-endian UTF-16 units (an odd last byte is dropped), so
// that any unit, unpaired surrogates included, is reachable.
inline std::u16string utf16_units(std::string_view bytes) {
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return units;
}

// Cuts an input for the incremental decoders, which must give the same result
// for the bytes fed whole and fed in pieces.

// Piece sizes from 0 (an empty feed) up to max_piece, drawn by a small
// generator seeded from seed, covering the whole of data.
inline std::vector<std::string_view> random_pieces(std::string_view data, uint32_t seed, size_t max_piece) {
  std::vector<std::string_view> pieces;
  uint32_t state = seed * 2654435761u + 1;
  while (!data.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const size_t n = state % (max_piece + 1);
    pieces.push_back(data.substr(0, n));
    data.remove_prefix(std::min(n, data.size()));
  }
  return pieces;
}

}  // namespace fuzz
