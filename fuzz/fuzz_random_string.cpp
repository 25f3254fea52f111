// Takes a length and a script of random words from its input and checks RandomString against
// a model of the letter algorithm written word by word: the exact string, the exact number of
// draws, and the same string for the same input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/util.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::int64_t n) {
  (void)std::fprintf(stderr, "RandomString(%lld): %s\n", static_cast<long long>(n), what);
  std::abort();
}

// Draws the scripted words in order; past the end of the script every word is 0, whose ten
// indices are all accepted, so every run ends.
struct Script {
  std::vector<std::int64_t> words;
  std::size_t taken = 0;

  std::int64_t next() {
    const std::int64_t w = taken < words.size() ? words[taken] : 0;
    ++taken;
    return w;
  }
};

struct Model {
  std::string letters;
  std::size_t draws = 0;
};

// The letters RandomString must return and the draws it must take: each word offers ten
// six-bit indices from its low end; those below 52 are letters, placed from the back.
Model model(std::int64_t n, Script script) {
  constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  Model m;
  std::string accepted;
  do {
    const auto w = static_cast<std::uint64_t>(script.next());
    ++m.draws;
    for (int group = 0; group < 10 && static_cast<std::int64_t>(accepted.size()) < n; ++group) {
      const auto idx = (w >> (6 * group)) & 63;
      if (idx < 52) accepted += alphabet[idx];
    }
  } while (static_cast<std::int64_t>(accepted.size()) < n);
  m.letters.assign(accepted.rbegin(), accepted.rend());
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return -1;
  const std::int64_t n = (bytes[0] | (bytes[1] << 8)) % 4097;
  Script script;
  for (std::size_t at = 2; at + 8 <= size; at += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + at, sizeof w);
    script.words.push_back(static_cast<std::int64_t>(w >> 1));  // a 63-bit draw
  }

  Script first = script;
  const std::string s = util::RandomString(n, [&first] { return first.next(); });
  if (static_cast<std::int64_t>(s.size()) != n) fail("wrong length", n);
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) fail("a byte is no letter", n);
  }
  const std::size_t leastDraws = n == 0 ? 1 : static_cast<std::size_t>((n + 9) / 10);
  if (first.taken < leastDraws) fail("fewer draws than ten letters a word allow", n);

  const Model expected = model(n, script);
  if (s != expected.letters) fail("letters differ from the word-by-word model", n);
  if (first.taken != expected.draws) {
    fail(
        "draw count differs: a draw was taken after the first position was filled, or one "
        "was missing",
        n);
  }

  Script again = script;
  if (util::RandomString(n, [&again] { return again.next(); }) != s) {
    fail("the same draws gave another string", n);
  }
  return 0;
}
