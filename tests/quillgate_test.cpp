// Runs the built quillgate executable as a user would and reads its stdout, stderr and exit
// status separately.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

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

// Starts quillgate with an empty environment and the given arguments.
Outcome runQuillgate(Stdout mode = Stdout::Pipe, std::vector<std::string> args = {}) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (mode) {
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
  for (const int fd : {out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }

  args.insert(args.begin(), QUILLGATE_EXECUTABLE);
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome run;
  run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int wstatus;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

const std::string linePrefix = "Login with identity provider: " QUILLGATE_PROVIDER_HOST
                               "/oauth/authorize?client_id=&redirect_uri=&response_type=code"
                               "&state=";
const std::string lineSuffix = "&scope=email+profile+openid\n";

// Returns the 20-letter state of a well-formed line, failing the test otherwise.
std::string stateOf(const std::string& line) {
  const std::size_t stateLength = 20;
  EXPECT_EQ(line.size(), linePrefix.size() + stateLength + lineSuffix.size()) << line;
  EXPECT_EQ(line.substr(0, linePrefix.size()), linePrefix);
  EXPECT_TRUE(line.ends_with(lineSuffix)) << line;
  const std::string state = line.substr(linePrefix.size(), stateLength);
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
  const Outcome run = runQuillgate(Stdout::Pipe, {"--help", "-x", "https://evil.example"});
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
    const Outcome run = runQuillgate(c.mode);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
  }
}

}  // namespace
