#include "oidc/oidc.hpp"

#include <string>

#include "settings.hpp"

namespace oidc {

std::string OpenIDConnectProvider::GetAuthorizeUrl() const { return Host + AuthorizeEndpoint; }

OpenIDConnectProvider NewOIDCProvider() {
  return {
      .Host = std::string(settings::providerHost),
      .AuthorizeEndpoint = "/oauth/authorize",
      .TokenEndpoint = "/oauth/token",
      .ConfigEndpoint = "",
  };
}

}  // namespace oidc
