#include "oauth/oauth.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OauthClient, NewClientIsEmpty) {
  const oauth::OAuthClient c = oauth::NewClient();
  EXPECT_EQ(c.Id, "");
  EXPECT_EQ(c.Secret, "");
  EXPECT_EQ(c.Issuer, "");
}

}  // namespace
