#pragma once

// The OAuth 2.0 client that asks the identity provider for a login.

#include <string>

namespace oauth {

struct OAuthClient {
  std::string Id;
  std::string Secret;
  std::string Issuer;
};

// Returns a client record whose Id, Secret and Issuer are all empty.
OAuthClient NewClient();

}  // namespace oauth
