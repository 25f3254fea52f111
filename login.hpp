#pragma once

// The OAuth 2.0 authorization request (RFC 6749 section 4.1.1) that starts an OpenID Connect
// login: the URL the user opens in a browser, and the built-in values it carries.

#include <string>
#include <string_view>
#include <vector>

namespace login {

// Where the provider sends the browser back: the redirect URIs quillgate was built with
// (QUILLGATE_REDIRECT_URI), in order, or one entry, the empty string, unless set.
extern const std::vector<std::string> redirectUri;

inline constexpr std::string_view responseType = "code";

// Returns `authEndpoint` followed by the query
//   client_id=C&redirect_uri=R1,R2&response_type=T&state=S&scope=S1+S2
// with all five keys always present and in this order, even when a value or list is empty.
// Each value is percent-encoded on its own (RFC 3986 section 2.1): only A-Z a-z 0-9 - . _ ~
// stay as they are. The "," and "+" between list entries and the "&" and "=" between keys
// are literal. The query starts with "?", or with "&" when `authEndpoint` already holds a
// query; `authEndpoint` itself is copied unchanged.
std::string buildAuthorizationUrl(std::string_view authEndpoint, std::string_view clientId,
                                  const std::vector<std::string>& redirectUri,
                                  std::string_view state, std::string_view responseType,
                                  const std::vector<std::string>& scope);

}  // namespace login
