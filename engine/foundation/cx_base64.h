// Base64 with the standard alphabet and "=" padding, without line breaks: binary values in
// text files such as settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Nothing for null or empty input.
std::optional<std::string> cx_base64_encode(const void *bytes, size_t length);
// White space and "=" are skipped anywhere. Nothing for any other character outside the
// alphabet, or when the last group holds a single character.
std::optional<std::vector<uint8_t>> cx_base64_decode(std::string_view text);
