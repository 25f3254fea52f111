#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "login.hpp"
#include "oauth/oauth.hpp"
#include "oidc/oidc.hpp"
#include "util/util.hpp"

int main() {
  try {
    const oidc::OpenIDConnectProvider provider = oidc::NewOIDCProvider();
    const oauth::OAuthClient client = oauth::NewClient();
    const std::string state = util::RandomString(20);
    const std::string authorizationUrl =
        login::buildAuthorizationUrl(provider.GetAuthorizeUrl(), client.Id, login::redirectUri,
                                     state, login::responseType, {"email", "profile", "openid"});
    if (std::printf("Login with identity provider: %s\n", authorizationUrl.c_str()) < 0 ||
        std::fflush(stdout) != 0) {
      (void)std::fprintf(stderr, "quillgate: cannot write to standard output: %s\n",
                         std::strerror(errno));
      return 1;
    }
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "quillgate: %s\n", e.what());
    return 1;
  }
}
