#pragma once

// The identity provider that quillgate logs in against: its base URL and the paths of its
// endpoints. The base URL is fixed when quillgate is built (QUILLGATE_PROVIDER_HOST).

#include <string>

namespace oidc {

struct OpenIDConnectProvider {
  std::string Host;  // HTTPS origin, no path and no trailing "/"
  std::string AuthorizeEndpoint;
  std::string TokenEndpoint;
  std::string ConfigEndpoint;

  // Returns Host immediately followed by AuthorizeEndpoint; adds, removes and checks nothing.
  std::string GetAuthorizeUrl() const;
};

// Returns the built-in provider: Host is the origin quillgate was built for, the authorization
// endpoint "/oauth/authorize" and the token endpoint "/oauth/token".
OpenIDConnectProvider NewOIDCProvider();

}  // namespace oidc
