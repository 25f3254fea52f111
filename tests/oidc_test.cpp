#include "oidc/oidc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "settings.hpp"

namespace {

TEST(OidcProvider, BuiltInEndpoints) {
  const oidc::OpenIDConnectProvider p = oidc::NewOIDCProvider();
  EXPECT_EQ(p.Host, settings::providerHost);
  EXPECT_EQ(p.AuthorizeEndpoint, "/oauth/authorize");
  EXPECT_EQ(p.TokenEndpoint, "/oauth/token");
  EXPECT_EQ(p.ConfigEndpoint, "");
  EXPECT_EQ(p.GetAuthorizeUrl(), std::string(settings::providerHost) + "/oauth/authorize");
}

TEST(OidcProvider, GetAuthorizeUrlConcatenatesAsIs) {
  struct Case {
    const char* host;
    const char* expected;
  };
  for (const Case& c : {Case{"https://idp.example/", "https://idp.example//oauth/authorize"},
                        Case{"", "/oauth/authorize"}}) {
    oidc::OpenIDConnectProvider p = oidc::NewOIDCProvider();
    p.Host = c.host;
    EXPECT_EQ(p.GetAuthorizeUrl(), c.expected) << "Host \"" << c.host << '"';
  }
}

}  // namespace
