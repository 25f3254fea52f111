#include "login.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The built-in response type and scopes; the redirect URIs are given, as a build's own are the
// organisation's (QUILLGATE_REDIRECT_URI), which its tests run with.
TEST(LoginBuildAuthorizationUrl, BuiltInValues) {
  EXPECT_EQ(login::buildAuthorizationUrl("https://login.example.com/oauth/authorize", "", {},
                                         "abcdefghijABCDEFGHIJ", login::responseType,
                                         {"email", "profile", "openid"}),
            "https://login.example.com/oauth/authorize?client_id=&redirect_uri="
            "&response_type=code&state=abcdefghijABCDEFGHIJ&scope=email+profile+openid");
}

TEST(LoginBuildAuthorizationUrl, QueryLayoutAndEncoding) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string clientId;
    std::vector<std::string> redirectUri;
    std::string state;
    std::string responseType;
    std::vector<std::string> scope;
    std::string expected;
  };

  const std::vector<Case> cases = {
      {"empty lists leave their keys with empty values",
       "https://idp.example/auth",
       "app",
       {},
       "s",
       "code",
       {},
       "https://idp.example/auth?client_id=app&redirect_uri=&response_type=code&state=s"
       "&scope="},
      {"redirect URIs are encoded one by one and joined by a literal comma",
       "https://idp.example/auth",
       "app",
       {"https://app.example/cb?x=1", "http://localhost:8080/cb"},
       "s",
       "code",
       {"openid"},
       "https://idp.example/auth?client_id=app"
       "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1,http%3A%2F%2Flocalhost%3A8080%2Fcb"
       "&response_type=code&state=s&scope=openid"},
      {"query delimiters in values cannot start new parameters",
       "https://idp.example/auth",
       "a&b=c#d?e",
       {"x,y"},
       "s t",
       "code token",
       {"a+b", "c d"},
       "https://idp.example/auth?client_id=a%26b%3Dc%23d%3Fe&redirect_uri=x%2Cy"
       "&response_type=code%20token&state=s%20t&scope=a%2Bb+c%20d"},
      {"unreserved bytes stay, others become upper-case hex",
       "https://idp.example/auth",
       "AZaz09-._~",
       {""},
       std::string("\xC3\xA9\x00\x7F%", 5),
       "code",
       {"email"},
       "https://idp.example/auth?client_id=AZaz09-._~&redirect_uri=&response_type=code"
       "&state=%C3%A9%00%7F%25&scope=email"},
      {"an endpoint that has a query keeps it and continues with &",
       "https://idp.example/auth?tenant=42",
       "app",
       {""},
       "s",
       "code",
       {"openid"},
       "https://idp.example/auth?tenant=42&client_id=app&redirect_uri=&response_type=code"
       "&state=s&scope=openid"},
      {"the endpoint itself is copied unchanged",
       "idp/a b",
       "",
       {""},
       "",
       "",
       {""},
       "idp/a b?client_id=&redirect_uri=&response_type=&state=&scope="},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login::buildAuthorizationUrl(c.endpoint, c.clientId, c.redirectUri, c.state,
                                           c.responseType, c.scope),
              c.expected);
  }
}

}  // namespace
