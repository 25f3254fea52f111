// Runs the built quillgate executable as a user would and reads its stdout, stderr and exit
// status separately.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "login.hpp"
#include "oauth/oauth.hpp"
#include "oidc/oidc.hpp"

namespace {

enum class Stdout { Pipe, DevFull, Closed };

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) {
    s.append(buf, static_cast<std::size_t>(got));
  }
  close(fd);
  return s;
}

// Exit status of a child that could not install its seccomp filter.
constexpr int noSeccomp = 126;

// Makes every later getrandom(2) call of this process fail with EPERM.
void denyGetrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(noSeccomp);
  }
}

struct Options {
  Stdout out = Stdout::Pipe;
  std::vector<std::string> args = {};
  bool noRandom = false;
};

// Starts quillgate with an empty environment, as `options` say.
Outcome runQuillgate(const Options& options = {}) {
  std::vector<std::string> args = options.args;
  args.insert(args.begin(), QUILLGATE_EXECUTABLE);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    switch (options.out) {
      case Stdout::Pipe:
        dup2(out[1], STDOUT_FILENO);
        break;
      case Stdout::DevFull:
        dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        break;
      case Stdout::Closed:
        close(STDOUT_FILENO);
        break;
    }
    dup2(err[1], STDERR_FILENO);
    for (const int fd : {out[0], out[1], err[0], err[1]}) {
      close(fd);
    }
    if (options.noRandom) {
      denyGetrandom();
    }
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome run;
  run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return run;
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// The line quillgate must print with `state`: the URL built from the built-in provider,
// client and redirect URIs, the response type "code" and the scopes email, profile, openid.
std::string expectedLine(std::string_view state) {
  return "Login with identity provider: " +
         login::buildAuthorizationUrl(oidc::NewOIDCProvider().GetAuthorizeUrl(),
                                      oauth::NewClient().Id, login::redirectUri, state, "code",
                                      {"email", "profile", "openid"}) +
         "\n";
}

// Returns the 20-letter state of a well-formed line, failing the test otherwise. Every other
// value is percent-encoded, so the first "&state=" is the key.
std::string stateOf(const std::string& line) {
  constexpr std::string_view key = "&state=";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no state in: " << line;
    return "";
  }
  std::string state = line.substr(at + key.size(), 20);
  EXPECT_EQ(line, expectedLine(state));
  EXPECT_EQ(state.size(), 20u);
  for (const char c : state) {
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << "state " << state;
  }
  return state;
}

TEST(QuillgateExecutable, PrintsOneLoginLine) {
  const Outcome run = runQuillgate();
  stateOf(run.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST(QuillgateExecutable, EachRunDrawsANewState) {
  const Outcome first = runQuillgate();
  const Outcome second = runQuillgate();
  EXPECT_NE(stateOf(first.out), stateOf(second.out));
}

TEST(QuillgateExecutable, IgnoresArguments) {
  const Outcome run = runQuillgate({.args = {"--help", "-x", "https://evil.example"}});
  stateOf(run.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST(QuillgateExecutable, ReportsALineThatCannotBeWritten) {
  struct Case {
    Stdout mode;
    const char* err;
  };
  for (const Case& c :
       {Case{Stdout::DevFull,
             "quillgate: cannot write to standard output: No space left on device\n"},
        Case{Stdout::Closed,
             "quillgate: cannot write to standard output: Bad file descriptor\n"}}) {
    const Outcome run = runQuillgate({.out = c.mode});
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
  }
}

TEST(QuillgateExecutable, FailsRatherThanUseAWeakerRandomSource) {
  const Outcome run = runQuillgate({.noRandom = true});
  if (run.status == noSeccomp && run.err.empty()) {
    GTEST_SKIP() << "this system does not let a process filter its system calls";
  }
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quillgate: getrandom: Operation not permitted\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
