/*
 * Runs and talks to child processes for the tests. runProcess and ChildProcess share spawn, which
 * forks a child whose standard streams are pipes to the parent. runProcess feeds the child's input
 * and drains both outputs with poll until both close or the deadline passes; ChildProcess keeps
 * the pipes for a line-by-line exchange and reaps the child at wait() or in its destructor.
 * spawnQuiet and endGroup are a separate pair for background servers: the first starts a child in
 * a new process group logging to a file, the second signals that group and waits until /proc shows
 * no live member. The rest are small helpers for paths, file lookup and timing.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace halvorine::testing {

namespace {

// The fds written back are the parent's ends: in for writing to the child, out and err for reading
// from it; the caller owns and closes them.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int& in, int& out,
            int& err) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC closes every pipe end at exec, while dup2 clears the flag on the copies at 0, 1 and
  // 2, so only those reach the program.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The callers ignore SIGPIPE and an ignored disposition survives exec, so the child is given
    // the default back.
    signal(SIGPIPE, SIG_DFL);
    // Programs act on the desktops the tests make: a Wayland session around the run would
    // otherwise be chosen by the helper. A test that wants one names it.
    for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "HALVORINE_BACKEND"}) {
      unsetenv(name);
    }
    // Applied after the removals above, so a test can set WAYLAND_DISPLAY again; a nullopt value
    // removes the variable.
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // Groups change before the user id, since after setuid drops root they could no longer be
    // changed; failure exits with 126, apart from 127 for a failed exec.
    if (options.gid) {
      if (setgroups(0, nullptr) != 0 || setgid(*options.gid) != 0) _exit(126);
    }
    if (options.uid && setuid(*options.uid) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent closes the child's ends so that reads on out and err see end of file once the
  // child's copies close.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in = inPipe[1];
  out = outPipe[0];
  err = errPipe[0];
  return pid;
}

}  // namespace

RunOptions onDisplay(const std::string& display, std::string stdinData) {
  RunOptions options;
  options.env["DISPLAY"] = display;
  options.stdinData = std::move(stdinData);
  return options;
}

RunOptions withoutDisplay(std::string stdinData) {
  RunOptions options;
  // nullopt makes spawn remove DISPLAY from the child's environment.
  options.env["DISPLAY"] = std::nullopt;
  options.stdinData = std::move(stdinData);
  return options;
}

// Returns the first match in readdir order, which is unsorted; with prefix "wayland-" and suffix
// ".lock", "wayland-1.lock" is skipped and dir + "/wayland-1" returned.
std::string findFile(const std::string& dir, const std::string& prefix,
                     const std::string& suffixToSkip) {
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const bool skipped =
          !suffixToSkip.empty() && name.size() >= suffixToSkip.size() &&
          name.compare(name.size() - suffixToSkip.size(), suffixToSkip.size(), suffixToSkip) == 0;
      if (name.rfind(prefix, 0) == 0 && !skipped) {
        found = dir + "/" + name;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Looked up in order: the environment variable, then the build's default if defined, then the
// current folder.
std::string binaryPath(const std::string& name) {
  const char* dir = std::getenv("HALVORINE_BIN_DIR");
#ifdef HALVORINE_DEFAULT_BIN_DIR
  if (dir == nullptr) dir = HALVORINE_DEFAULT_BIN_DIR;
#endif
  if (dir == nullptr) dir = ".";
  return std::string(dir) + "/" + name;
}

RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  // Ignored so that writing to a child that closed its input returns EPIPE instead of ending the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  int in = -1, out = -1, err = -1;
  pid_t pid = spawn(argv, options, in, out, err);
  RunResult result;
  size_t written = 0;
  // With nothing to send the pipe is closed at once so the child sees end of input; otherwise it
  // is non-blocking so a full pipe never stalls the loop.
  if (options.closeStdin || options.stdinData.empty()) {
    close(in);
    in = -1;
  } else {
    fcntl(in, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  // Runs until both outputs reach end of file; the input may still be open then and is closed
  // after the loop.
  while (out >= 0 || err >= 0) {
    std::vector<pollfd> fds;
    if (out >= 0) fds.push_back({out, POLLIN, 0});
    if (err >= 0) fds.push_back({err, POLLIN, 0});
    if (in >= 0) fds.push_back({in, POLLOUT, 0});
    // Recomputed each pass; a 60 s timeout with 59.9995 s gone gives 0 ms, which counts as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timedOut = true;
      // After KILL the loop stops reading; the waitpid below reaps the child.
      kill(pid, SIGKILL);
      break;
    }
    // On EINTR every revents stays 0, so nothing is handled and the loop polls again.
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in) {
        // A short write advances written; EAGAIN leaves it; any other error, such as EPIPE from a
        // child that closed its input, counts all as sent so the pipe is closed.
        ssize_t n =
            ::write(in, options.stdinData.data() + written, options.stdinData.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) written = options.stdinData.size();
        if (written == options.stdinData.size()) {
          close(in);
          in = -1;
        }
        continue;
      }
      // A read of 0 or an error, including a hang-up with no data left, closes that stream.
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        close(p.fd);
        (p.fd == out ? out : err) = -1;
      }
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  int status = 0;
  waitpid(pid, &status, 0);
  // exitStatus stays -1 after a timeout even if the child exited on its own meanwhile.
  if (WIFEXITED(status) && !result.timedOut) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(argv, options, in_, out_, errFd_);
}

ChildProcess::~ChildProcess() {
  // status_ is -2 only while wait() has never run, so the child may still be alive; it is killed
  // and reaped so no zombie is left.
  if (status_ == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, errFd_}) {
    if (fd >= 0) close(fd);
  }
}

// Loops over short writes until all is sent; returns false on any error but EINTR, such as EPIPE
// once the child closed its input.
bool ChildProcess::write(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  // Copied into a string because the next read erases or moves the buffer the view points into.
  const auto line = readLineView(timeout);
  if (!line) return std::nullopt;
  return std::string(*line);
}

std::optional<std::string_view> ChildProcess::readLineView(std::chrono::milliseconds timeout) {
  // The line handed out last time, its line feed included, is dropped first, which is why a view
  // lasts only until the next read.
  buffer_.erase(0, handedOut_);
  handedOut_ = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only bytes not yet looked at are searched, so a line of many blocks costs linear time; reads
  // go straight into the kept buffer in large pieces, as a host that takes capture lines would.
  constexpr size_t kRead = 1 << 20;
  size_t scanned = 0;
  for (;;) {
    if (auto pos = buffer_.find('\n', scanned); pos != std::string::npos) {
      // handedOut_ counts the line feed so the next call erases through it, while the view leaves
      // it out.
      handedOut_ = pos + 1;
      return std::string_view(buffer_.data(), pos);
    }
    // With "abc" buffered and no line feed, scanned becomes 3 and the next search starts after
    // those bytes.
    scanned = buffer_.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll that times out or is interrupted loops back, and the deadline check then returns
    // nullopt.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // The buffer grows by 1 MiB for one read and shrinks to what came, so a megabyte line arrives
    // in about one read.
    buffer_.resize(scanned + kRead);
    const ssize_t n = read(out_, buffer_.data() + scanned, kRead);
    buffer_.resize(scanned + (n > 0 ? static_cast<size_t>(n) : 0));
    // End of file or a read error closes the output; a partial line left in the buffer is not
    // returned.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return std::nullopt;
    }
  }
}

// Appends up to maxBytes of available output without looking for lines; returns 0 on timeout,
// after end of output or on a read error.
size_t ChildProcess::readSome(size_t maxBytes, std::chrono::milliseconds timeout) {
  buffer_.erase(0, handedOut_);
  handedOut_ = 0;
  pollfd p{out_, POLLIN, 0};
  if (out_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  const size_t kept = buffer_.size();
  buffer_.resize(kept + maxBytes);
  const ssize_t n = read(out_, buffer_.data() + kept, maxBytes);
  buffer_.resize(kept + (n > 0 ? static_cast<size_t>(n) : 0));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void ChildProcess::closeStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void ChildProcess::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  // Closing the input first lets a child that reads to end of input finish.
  closeStdin();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    rusage usage{};
    // wait4 also fills in the resource usage; polling every 2 ms lets the timeout be enforced.
    pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      maxRssKb_ = usage.ru_maxrss;
      break;
    }
    // On timeout status_ becomes -1, so the destructor does not kill again; termSignal_ is left
    // unchanged.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char buf[4096];
  if (errFd_ >= 0) {
    // Non-blocking so the loop stops at EAGAIN, not only at end of file, if something else still
    // holds the write end.
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(errFd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
  }
  // A child ended by a signal reports -1, with the signal in termSignal_.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return status_;
}

double pipelinedMoveThroughput(ChildProcess& helper, int count) {
  // One move is answered first so the helper's start-up stays outside the measured time.
  helper.write("{\"type\":\"mouse_move\",\"x\":1,\"y\":1}\n");
  if (!helper.readLine()) return 0;
  const auto start = std::chrono::steady_clock::now();
  // Writing on another thread keeps the answers drained while requests go in; writing everything
  // before reading could fill both pipes and stall both sides.
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < count; ++i) {
      batch += "{\"type\":\"mouse_move\",\"x\":";
      batch += std::to_string(i % 1000);
      batch += ",\"y\":";
      batch += std::to_string(i % 700);
      batch += "}\n";
      // Requests go out in batches of just over 16 KiB; the remainder is sent after the loop.
      if (batch.size() > 16384) {
        helper.write(batch);
        batch.clear();
      }
    }
    helper.write(batch);
  });
  int answered = 0;
  bool allOk = true;
  while (answered < count) {
    const auto line = helper.readLine();
    // End of output or 30 s without a line stops counting, which makes the result 0.
    if (!line) break;
    allOk = allOk && line->find("\"ok\":true") != std::string::npos;
    ++answered;
  }
  writer.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  helper.closeStdin();
  helper.wait();
  // 10000 answers in 0.5 s gives 20000 per second.
  return answered == count && allOk ? count / seconds : 0;
}

double averageRunMs(const std::vector<std::string>& argv, const RunOptions& options, int runs,
                    bool* allOk) {
  // This first run is left out of both the timing and allOk.
  runProcess(argv, options);  // warm the page cache
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (runProcess(argv, options).exitStatus != 0) *allOk = false;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

// Starts a program in a process group of its own with exactly this environment; its output goes
// to logPath.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& logPath) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child leads a new group, so its pid is also the group id that endGroup signals.
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(devnull, 0);
    // If the log cannot be opened, output goes to /dev/null.
    dup2(log >= 0 ? log : devnull, 1);
    dup2(log >= 0 ? log : devnull, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // envp becomes the program's whole environment, while the search for the program uses the PATH
    // of this process.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Ends the process group of a child started by spawnQuiet: TERM, then KILL after a grace time.
namespace {

// A process of the group that has not exited yet (a zombie has closed its files already).
bool groupHasLiveMember(pid_t group) {
  // Scans every process, so the cost grows with the process count of the machine.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool live = false;
  while (const dirent* entry = ::readdir(proc)) {
    // Only names starting with a digit are processes; other /proc entries are skipped.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0, groupOf = 0;
    rest >> state >> parent >> groupOf;
    // Z (zombie) and X (dead) do not count as live.
    if (groupOf == group && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

}  // namespace

void endGroup(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(-pid, SIGCONT);
  ::kill(-pid, signal);
  int status = 0;
  bool ended = false;
  // Up to 300 checks 10 ms apart, about three seconds of grace for the leader.
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  if (!ended) waitpid(pid, &status, 0);
  // The rest of the group (Xwayland, a bar) may still hold a client's connection open for a moment:
  // a server counts as stopped once none of it is left.
  for (int i = 0; i < 300 && groupHasLiveMember(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Setting -1 makes a second call return at once.
  pid = -1;
}

}  // namespace halvorine::testing
