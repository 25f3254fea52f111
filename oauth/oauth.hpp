#pragma once

// The OAuth 2.0 client that asks the identity provider for a login. Its identifier is fixed
// when quillgate is built (QUILLGATE_CLIENT_ID). quillgate never holds a client secret: the
// authorization request carries none, and a secret built into a program handed out to users
// would be no secret. The code the login returns is redeemed where the secret is kept.

#include <string>

namespace oauth {

struct OAuthClient {
  std::string Id;
  std::string Secret;
  std::string Issuer;
};

// Returns the built-in client: Id is the client id quillgate was built with (empty unless
// set); Secret and Issuer are empty.
OAuthClient NewClient();

}  // namespace oauth
