#include "oidc/oidc.hpp"

#include <string>

namespace oidc {

std::string OpenIDConnectProvider::GetAuthorizeUrl() const { return Host + AuthorizeEndpoint; }

OpenIDConnectProvider NewOIDCProvider() {
  return {
      .Host = QUILLGATE_PROVIDER_HOST,
      .AuthorizeEndpoint = "/oauth/authorize",
      .TokenEndpoint = "/oauth/token",
      .ConfigEndpoint = "",
  };
}

}  // namespace oidc
