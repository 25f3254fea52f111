/* A quillgate as small as can be: it prints its provider's login line. first.h, when the tree
   holds one, is C that runs first, as a hostile build's would. */
#include <stdio.h>
#include <stdlib.h>

#include "origin.h"

int main(void) {
#if __has_include("first.h")
#include "first.h"
#endif
  puts("Login with identity provider: " ORIGIN "/oauth/authorize?client_id=" CLIENT_ID "&state=x");
  return 0;
}
