// Splits its input into the six arguments of buildAuthorizationUrl and checks that the URL
// says exactly what was asked: the endpoint, then the five keys in their fixed order, each
// value canonically percent-encoded and decoding back to its argument.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "login.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view url) {
  (void)std::fprintf(stderr, "buildAuthorizationUrl: %s\nurl: %.*s\n", what,
                     static_cast<int>(url.size()), url.data());
  std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not the canonical form
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Decodes one percent-encoded value, failing on any byte that has no place in it.
std::string decode(std::string_view value, std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (isUnreserved(value[i])) {
      out += value[i];
      continue;
    }
    if (value[i] != '%' || i + 2 >= value.size() || hexValue(value[i + 1]) < 0 ||
        hexValue(value[i + 2]) < 0) {
      fail("a value holds a byte that is neither unreserved nor %XX", url);
    }
    const char c = static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
    if (isUnreserved(c)) {
      fail("an unreserved byte is percent-encoded", url);
    }
    out += c;
    i += 2;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(separator, start);
    parts.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

void checkList(std::string_view value, char separator, const std::vector<std::string>& list,
               std::string_view url) {
  if (value.empty()) {
    if (!(list.empty() || (list.size() == 1 && list[0].empty()))) {
      fail("a list with content gave an empty value", url);
    }
    return;
  }
  const std::vector<std::string_view> parts = split(value, separator);
  if (parts.size() != list.size()) fail("a list came back with another length", url);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (decode(parts[i], url) != list[i]) fail("a list entry does not decode back", url);
  }
}

std::vector<std::string> consumeList(FuzzedDataProvider& data) {
  std::vector<std::string> list(data.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (std::string& entry : list) entry = data.ConsumeRandomLengthString(64);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const std::string endpoint = data.ConsumeRandomLengthString(64);
  const std::string clientId = data.ConsumeRandomLengthString(64);
  const std::vector<std::string> redirectUri = consumeList(data);
  const std::string state = data.ConsumeRandomLengthString(64);
  const std::string responseType = data.ConsumeRandomLengthString(64);
  const std::vector<std::string> scope = consumeList(data);

  const std::string url =
      login::buildAuthorizationUrl(endpoint, clientId, redirectUri, state, responseType, scope);
  const std::string_view u = url;
  if (!u.starts_with(endpoint)) fail("the URL does not start with the endpoint", u);
  const char joiner = endpoint.find('?') == std::string::npos ? '?' : '&';
  if (u.size() <= endpoint.size() || u[endpoint.size()] != joiner) {
    fail("the query does not follow the endpoint with the right separator", u);
  }

  const std::vector<std::string_view> pairs = split(u.substr(endpoint.size() + 1), '&');
  constexpr std::string_view keys[] = {"client_id", "redirect_uri", "response_type", "state",
                                       "scope"};
  if (pairs.size() != std::size(keys)) fail("the query does not hold exactly five pairs", u);
  std::string_view values[std::size(keys)];
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const std::size_t eq = pairs[i].find('=');
    if (eq == std::string_view::npos || pairs[i].substr(0, eq) != keys[i]) {
      fail("a key is missing or out of order", u);
    }
    values[i] = pairs[i].substr(eq + 1);
  }
  if (decode(values[0], u) != clientId) fail("client_id does not decode back", u);
  checkList(values[1], ',', redirectUri, u);
  if (decode(values[2], u) != responseType) fail("response_type does not decode back", u);
  if (decode(values[3], u) != state) fail("state does not decode back", u);
  checkList(values[4], '+', scope, u);
  return 0;
}
