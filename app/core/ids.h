#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vc::core {

// Read aloud on the phone and written on paper: no 0, 1, I or O.
inline constexpr std::string_view ID_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// "PAT-7K3M9Q": prefix, hyphen, `length` characters from ID_ALPHABET, drawn
// from the OS's secure random source.
std::string new_id(std::string_view prefix, std::size_t length = 6);
// Tests only: the next new_id calls return these, in order, whatever the
// prefix (to force a collision).
void force_next_ids(std::vector<std::string> ids);
// The secret of a patient link: `length` characters from A-Z, a-z, 0-9.
std::string new_token(std::size_t length = 32);
// `n` bytes from the OS's secure random source.
std::string random_bytes(std::size_t n);

}  // namespace vc::core
