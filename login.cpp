#include "login.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace login {

// Built before main; should its small allocations fail, there is nothing left to run.
const std::vector<std::string> redirectUri(  // NOLINT(cert-err58-cpp)
    std::begin(settings::redirectUri), std::end(settings::redirectUri));

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEncoded(std::string& out, std::string_view value) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

void appendJoined(std::string& out, const std::vector<std::string>& values, char separator) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    appendEncoded(out, values[i]);
  }
}

}  // namespace

std::string buildAuthorizationUrl(std::string_view authEndpoint, std::string_view clientId,
                                  const std::vector<std::string>& redirectUri,
                                  std::string_view state, std::string_view responseType,
                                  const std::vector<std::string>& scope) {
  std::string url(authEndpoint);
  url += authEndpoint.find('?') == std::string_view::npos ? '?' : '&';
  url += "client_id=";
  appendEncoded(url, clientId);
  url += "&redirect_uri=";
  appendJoined(url, redirectUri, ',');
  url += "&response_type=";
  appendEncoded(url, responseType);
  url += "&state=";
  appendEncoded(url, state);
  url += "&scope=";
  appendJoined(url, scope, '+');
  return url;
}

}  // namespace login
