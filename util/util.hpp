#pragma once

// Random strings of ASCII letters, used for the OAuth state value that protects a login
// against cross-site request forgery (RFC 6749 section 10.12).
//
// The letters come from 63-bit random words, six bits per letter index and ten indices per
// word, taken from the low end of the word upwards. Indices 52 to 63 are discarded rather than
// reduced, so each of the 52 letters is equally likely; a discarded index still uses up one of
// its word's ten. The string is filled from its last position to its first.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace util {

// A source of random words: each call returns the next draw, a uniform integer in
// [0, 2^63 - 1]. Tests pass a scripted lambda.
template <typename F>
concept Source = std::is_invocable_r_v<std::int64_t, F&>;

// Returns `n` letters from a-z and A-Z drawn with `draw`. Takes one draw before the first
// letter even when `n` is 0, and none after the first position is filled. Throws
// std::invalid_argument, before drawing anything, when `n` is negative.
std::string RandomString(std::int64_t n, Source auto draw) {
  if (n < 0) {
    throw std::invalid_argument("RandomString: negative length");
  }
  constexpr std::string_view letterAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr int letterIdxBits = 6;
  constexpr std::int64_t letterIdxMask = (std::int64_t{1} << letterIdxBits) - 1;
  constexpr int letterIdxMax = 63 / letterIdxBits;

  std::string b(static_cast<std::size_t>(n), '\0');
  std::int64_t cache = draw();
  int remain = letterIdxMax;
  for (std::int64_t i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = draw();
      remain = letterIdxMax;
    }
    const auto idx = static_cast<std::size_t>(cache & letterIdxMask);
    if (idx < letterAlphabet.size()) {
      b[static_cast<std::size_t>(i)] = letterAlphabet[idx];
      --i;
    }
    cache >>= letterIdxBits;
    --remain;
  }
  return b;
}

// Returns `n` letters drawn from the kernel's cryptographic generator (getrandom(2)); nothing
// weaker is ever used. Throws std::system_error when the generator fails and
// std::invalid_argument when `n` is negative.
std::string RandomString(std::int64_t n);

}  // namespace util
