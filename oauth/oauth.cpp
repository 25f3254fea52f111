#include "oauth/oauth.hpp"

namespace oauth {

OAuthClient NewClient() { return {}; }

}  // namespace oauth
