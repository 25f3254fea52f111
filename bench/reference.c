/* The same job as quillgate, written as a plain C program: the yardstick for its start-up
 * cost. It draws the 20 state letters from getrandom(2) by the same algorithm, builds the
 * same percent-encoded URL, writes the line and checks the write. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

static int64_t draw(void) {
  uint64_t w;
  while (getrandom(&w, sizeof w, 0) != (ssize_t)sizeof w) {
    if (errno != EINTR) {
      perror("quillgate: getrandom");
      _exit(1);
    }
  }
  return (int64_t)(w >> 1);
}

static char* encode(char* out, const char* v) {
  static const char hex[] = "0123456789ABCDEF";
  for (; *v; ++v) {
    unsigned char c = (unsigned char)*v;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      *out++ = (char)c;
    } else {
      *out++ = '%';
      *out++ = hex[c >> 4];
      *out++ = hex[c & 15];
    }
  }
  return out;
}

int main(void) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char state[21] = {0};
  int64_t cache = draw();
  int remain = 10;
  for (int i = 19; i >= 0;) {
    if (remain == 0) {
      cache = draw();
      remain = 10;
    }
    int idx = (int)(cache & 63);
    if (idx < 52) state[i--] = letters[idx];
    cache >>= 6;
    --remain;
  }
  char url[512];
  char* p = url;
  p = stpcpy(p, PROVIDER_HOST "/oauth/authorize?client_id=");
  p = encode(p, "");
  p = stpcpy(p, "&redirect_uri=");
  p = encode(p, "");
  p = stpcpy(p, "&response_type=");
  p = encode(p, "code");
  p = stpcpy(p, "&state=");
  p = encode(p, state);
  p = stpcpy(p, "&scope=");
  p = encode(p, "email");
  *p++ = '+';
  p = encode(p, "profile");
  *p++ = '+';
  p = encode(p, "openid");
  *p = '\0';
  if (printf("Login with identity provider: %s\n", url) < 0 || fflush(stdout) != 0) {
    fprintf(stderr, "quillgate: cannot write to standard output: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
