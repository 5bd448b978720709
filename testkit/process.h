// Runs a program as a child process for end-to-end tests: either to the end
// (Run) or in the background (Process), with standard output and standard
// error captured separately and line by line as they arrive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vessand::testing {

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;      // the exit status, or -1 when ended by a signal
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed after the timeout
};

enum class Stream { out, err };

// Where the child's standard output goes: captured line by line, or into a
// pipe whose reader is gone before the child starts (every write fails with
// EPIPE, or raises SIGPIPE); nothing is captured then.
enum class Output { captured, readerGone };

// A running child. The destructor kills a child still running and reaps it.
// One test thread drives it; two reader threads fill the line buffers.
class Process {
 public:
  // Starts argv[0] (looked up like a shell would) with the remaining
  // arguments in the working directory cwd (empty: the test's own), in the
  // test's environment plus env ("NAME=value" each, replacing a variable of
  // that name).
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::string& cwd = "",
                                        const std::vector<std::string>& env = {},
                                        Output out = Output::captured);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until a line of the stream that has not been matched before
  // satisfies pred; later waits continue after the matched line. Returns the
  // line, or nothing when the stream ended or the timeout passed first.
  std::optional<std::string> WaitForLine(Stream s,
                                         const std::function<bool(std::string_view)>& pred,
                                         std::chrono::milliseconds timeout);
  // Shorthand: a line containing needle.
  std::optional<std::string> WaitForText(Stream s, std::string_view needle,
                                         std::chrono::milliseconds timeout);

  // Every complete line read from the stream so far.
  std::vector<std::string> Lines(Stream s) const;
  // All bytes read from the stream so far.
  std::string Text(Stream s) const;

  bool Running();
  void Signal(int sig);
  // Waits for the child to end; false after the timeout (the child keeps
  // running). Then exitCode()/termSignal() tell how it ended.
  bool Wait(std::chrono::milliseconds timeout);
  int exitCode() const { return exitCode_; }
  int termSignal() const { return signal_; }
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  struct Buffer {
    std::string text;
    std::vector<std::string> lines;
    size_t cursor = 0;     // first line not matched by WaitForLine
    size_t lineStart = 0;  // where the unfinished last line starts in text
    bool closed = false;
  };
  void readLoop(int fd, Buffer& buf);
  bool reap(bool block);

  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
  int signal_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Buffer out_, err_;  // guarded by mu_
  std::thread outReader_, errReader_;
};

// Runs the program to its end, killing it after timeout (env as for Start).
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::vector<std::string>& env = {});

// A fresh empty directory under the system's temporary directory, removed
// with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory and gives its path.
  std::string WriteFile(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace vessand::testing
