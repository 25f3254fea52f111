/*
 * Checks util::RandomString from both sides: exact output and draw counts against scripted words,
 * and general properties against the system generator. The scripted tests pack chosen letter
 * indices into words with word(), queue them in a ScriptedSource and pass its draw() callable to
 * RandomString. The count left in the source then shows how many words were consumed.
 */
#include "util/util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A random word whose six-bit groups, from the low end up, are `groups`; `top` fills the
// three bits above the ten groups, which must never be used.
std::int64_t word(std::initializer_list<int> groups, std::int64_t top = 0) {
  std::int64_t w = top << 60;
  int shift = 0;
  for (const int g : groups) {
    // Each group must be 0 to 63, or it spills into its neighbour. Widening comes before the shift
    // because the tenth group moves by 54 bits, too far for an int.
    w |= std::int64_t{g} << shift;
    shift += 6;
  }
  return w;
}

// Hands out scripted draws in order and counts them; running dry fails the test.
struct ScriptedSource {
  std::vector<std::int64_t> words;
  std::size_t taken = 0;

  auto draw() {
    // The lambda points back at this object, so the count survives RandomString taking it by
    // value, and the source must outlive it.
    return [this]() -> std::int64_t {
      if (taken >= words.size()) {
        ADD_FAILURE() << "drew more than the " << words.size() << " scripted words";
        // Zero decodes to ten 'a' letters, so RandomString still terminates after the failure is
        // recorded.
        return 0;
      }
      return words[taken++];
    };
  }
};

TEST(UtilRandomString, ScriptedDraws) {
  struct Case {
    const char* name;
    std::int64_t n;
    std::vector<std::int64_t> words;
    std::string expected;
    std::size_t draws;
  };

  // Expected strings read backwards: {26, 51} puts 'A' last, then 'Z' before it, giving "ZA". In
  // the eleven-letter case, reading the top bits would give 'b' instead of 'k'.
  const std::vector<Case> cases = {
      {"zero length still draws once", 0, {word({})}, "", 1},
      {"first accepted index fills the last position", 3, {word({0, 1, 2})}, "cba", 1},
      {"index 52 to 63 is discarded without filling a position",
       3,
       {word({60, 0, 1, 2})},
       "cba",
       1},
      {"a word of ten discarded indices yields nothing",
       3,
       {word({63, 63, 63, 63, 63, 63, 63, 63, 63, 63}), word({0, 1, 2})},
       "cba",
       2},
      {"upper-case ends of the alphabet", 2, {word({26, 51})}, "ZA", 1},
      {"ten letters from one word take no second draw",
       10,
       {word({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
       "jihgfedcba",
       1},
      {"the eleventh letter comes from the next word, not the top bits",
       11,
       {word({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1), word({10})},
       "kjihgfedcba",
       2},
      {"a discarded index uses up one of its word's ten",
       2,
       {word({52, 53, 54, 55, 56, 57, 58, 59, 60, 0}), word({1})},
       "ba",
       2},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source{c.words};
    EXPECT_EQ(util::RandomString(c.n, source.draw()), c.expected);
    EXPECT_EQ(source.taken, c.draws);
  }
}

TEST(UtilRandomString, NegativeLengthThrowsBeforeDrawing) {
  ScriptedSource source{{word({0})}};
  EXPECT_THROW(util::RandomString(-1, source.draw()), std::invalid_argument);
  EXPECT_EQ(source.taken, 0u);
  EXPECT_THROW(util::RandomString(-1), std::invalid_argument);
}

TEST(UtilRandomString, SystemSourceGivesLettersOnly) {
  const std::string s = util::RandomString(20);
  ASSERT_EQ(s.size(), 20u);
  for (const char c : s) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << "byte " << int(c);
  }
}

TEST(UtilRandomString, SystemSourceReachesEveryLetterAndNeverRepeats) {
  // Ten thousand letters miss one of the 52 with a chance of about 1e-83.
  const std::string s = util::RandomString(10000);
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 52u);
  // Two equal 20-letter strings have a chance of about 1 in 10^34.
  EXPECT_NE(util::RandomString(20), util::RandomString(20));
}

}  // namespace
