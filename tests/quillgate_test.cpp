// Runs the built quillgate executable as a user would and reads its stdout, stderr and exit
// status separately. In a cross build it runs through the target's emulator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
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

// Makes every later getrandom(2) call of the calling thread, and of the processes it starts,
// fail with EPERM. Returns false where the system lets no process filter its system calls.
bool denyGetrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct Options {
  Stdout out = Stdout::Pipe;
  std::vector<std::string> args = {};
};

// Starts quillgate with an empty environment, as `options` say. It spawns rather than forks:
// under qemu-user, the forked child of a dynamically linked i386 program hangs.
Outcome runQuillgate(const Options& options = {}) {
  std::vector<std::string> args = {QUILLGATE_COMMAND};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.out) {
    case Stdout::Pipe:
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      break;
    case Stdout::DevFull:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Stdout::Closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome run;
  run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  int wstatus = 0;
  if (spawned != 0 || waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": "
                  << (spawned != 0 ? std::strerror(spawned) : "waitpid failed");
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
#ifdef QUILLGATE_EMULATED
  GTEST_SKIP() << "under qemu-user a seccomp filter would apply to the emulator's own system "
                  "calls, not to quillgate's";
#endif
  // The filter binds the thread that installs it, so a thread of its own keeps it from the
  // rest of the test.
  bool filtered = false;
  Outcome run;
  std::thread([&] {
    filtered = denyGetrandom();
    if (filtered) {
      run = runQuillgate();
    }
  }).join();
  if (!filtered) {
    GTEST_SKIP() << "this system does not let a process filter its system calls";
  }
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quillgate: getrandom: Operation not permitted\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
