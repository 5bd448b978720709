#include "testkit/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace vessand::testing {

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const std::string& cwd, const std::vector<std::string>& env,
                                        Output out) {
  if (argv.empty()) throw std::invalid_argument("Process::Start: empty argv");
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  if (out == Output::readerGone) {
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls may follow it in a threaded test process.
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view name(*e, std::strcspn(*e, "="));
    bool replaced = false;
    for (const std::string& x : env)
      replaced |= x.size() > name.size() && x.starts_with(name) && x[name.size()] == '=';
    if (!replaced) cenv.push_back(*e);
  }
  for (const std::string& x : env) cenv.push_back(const_cast<char*>(x.c_str()));
  cenv.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (dir != nullptr && ::chdir(dir) != 0) ::_exit(126);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  if (outPipe[0] >= 0) {
    p->outReader_ = std::thread([q = p.get(), fd = outPipe[0]] { q->readLoop(fd, q->out_); });
  } else {
    p->out_.closed = true;
  }
  p->errReader_ = std::thread([q = p.get(), fd = errPipe[0]] { q->readLoop(fd, q->err_); });
  return p;
}

Process::~Process() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Process::readLoop(int fd, Buffer& buf) {
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      buf.closed = true;
      cv_.notify_all();
      break;
    }
    buf.text.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.text.find('\n', buf.lineStart)) != std::string::npos;
         buf.lineStart = nl + 1) {
      buf.lines.push_back(buf.text.substr(buf.lineStart, nl - buf.lineStart));
    }
    cv_.notify_all();
  }
  ::close(fd);
}

std::optional<std::string> Process::WaitForLine(Stream s,
                                                const std::function<bool(std::string_view)>& pred,
                                                std::chrono::milliseconds timeout) {
  Buffer& buf = s == Stream::out ? out_ : err_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (true) {
    for (; buf.cursor < buf.lines.size(); ++buf.cursor) {
      if (pred(buf.lines[buf.cursor])) return buf.lines[buf.cursor++];
    }
    if (buf.closed) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        buf.cursor == buf.lines.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::WaitForText(Stream s, std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  std::string n(needle);
  return WaitForLine(
      s, [&n](std::string_view line) { return line.find(n) != std::string_view::npos; }, timeout);
}

std::vector<std::string> Process::Lines(Stream s) const {
  std::lock_guard lock(mu_);
  return (s == Stream::out ? out_ : err_).lines;
}

std::string Process::Text(Stream s) const {
  std::lock_guard lock(mu_);
  return (s == Stream::out ? out_ : err_).text;
}

bool Process::reap(bool block) {
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exited_ = true;
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  return true;
}

bool Process::Running() { return !reap(false); }

void Process::Signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

bool Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is gone; its pipes reach end of file once any grandchildren
  // holding them are gone too, which is not waited for beyond this.
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline + std::chrono::seconds(5),
                 [this] { return out_.closed && err_.closed; });
  return true;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
              std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
  auto p = Process::Start(argv, cwd, env);
  RunResult r;
  if (!p->Wait(timeout)) {
    r.timedOut = true;
    p->Signal(SIGKILL);
    p->Wait(std::chrono::seconds(10));
  }
  r.out = p->Text(Stream::out);
  r.err = p->Text(Stream::err);
  r.exitCode = p->exitCode();
  r.signal = p->termSignal();
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vessand-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, std::string_view content) const {
  std::string p = path_ + "/" + name;
  std::ofstream f(p, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

}  // namespace vessand::testing
