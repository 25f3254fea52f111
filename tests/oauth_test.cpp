#include "oauth/oauth.hpp"

#include <gtest/gtest.h>

#include "settings.hpp"

namespace {

TEST(OauthClient, NewClientHoldsOnlyTheBuiltInId) {
  const oauth::OAuthClient c = oauth::NewClient();
  EXPECT_EQ(c.Id, settings::clientId);
  EXPECT_EQ(c.Secret, "");
  EXPECT_EQ(c.Issuer, "");
}

}  // namespace
