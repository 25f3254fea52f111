#include "oauth/oauth.hpp"

#include <string>

#include "settings.hpp"

namespace oauth {

OAuthClient NewClient() {
  return {.Id = std::string(settings::clientId), .Secret = "", .Issuer = ""};
}

}  // namespace oauth
