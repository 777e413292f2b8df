#include "support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace vordex::test {
namespace {

constexpr uid_t NOBODY = 65534;

// The child writes through a duplicate of fd and so moves the shared file offset; without the
// rewind this would read from the end of the output and find nothing.
std::string slurp(int fd) {
  std::string out;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The name is removed at once, so the file lives only as long as a descriptor to it and needs no
// clean-up. Unlike a pipe, it takes output of a size that would block a child nobody is reading.
int scratch_file() {
  char name[] = "/tmp/vordex-out-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  return fd;
}

void apply_limits(const std::vector<Limit>& limits) {
  // A leak check at exit needs a thread and descriptors that a limited run may not have.
  if (!limits.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  for (const auto& [resource, value] : limits) {
    // Soft and hard limit get the same value, so an unprivileged run cannot raise its own limit
    // again.
    const rlimit limit{value, value};
    if (setrlimit(resource, &limit) != 0) _exit(123);
    // An ignored signal stays ignored across exec, and exec_vordex leaves this one out of its
    // reset.
    if (resource == RLIMIT_FSIZE) signal(SIGXFSZ, SIG_IGN);
  }
}

// An empty value removes the variable, so a setting inherited from the test runner cannot change
// the run.
void set_threads(const std::string& threads) {
  if (threads.empty())
    unsetenv("VORDEX_THREADS");
  else
    setenv("VORDEX_THREADS", threads.c_str(), 1);
}

// An MPI launcher's own notices on standard error (a job that ended with a status other than
// 0, say) come framed in lines of dashes; they are the launcher's, not the program's. So are
// its event library's warnings, "[warn] ..." (Open MPI's mpirun, now and then, on a descriptor
// it has closed already).
std::string without_launcher_notes(const std::string& err) {
#ifdef VORDEX_LAUNCHER_NOTES
  std::string kept;
  bool framed = false;
  // Each line of dashes flips the framed state and is itself dropped. The size test counts the
  // newline, so 20 dashes and a newline (21) pass. "a", dashes, "note", dashes, "b" leaves "a" and
  // "b"; a frame that is never closed drops the rest of the text.
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t newline = err.find('\n', at);
    const std::size_t end = newline == std::string::npos ? err.size() : newline + 1;
    const std::string_view line(err.data() + at, end - at);
    if (line.size() > 20 && line.find_first_not_of("-\n") == std::string_view::npos)
      framed = !framed;
    else if (!framed && !line.starts_with("[warn] "))
      kept.append(line);
    at = end;
  }
  return kept;
#else
  return err;
#endif
}

// Open MPI's launcher keeps its session files under one directory for each user and machine,
// which an mpirun that ends removes while another one started beside it may be making its own
// in it; that one then fails before any rank runs ("ORTE_ERROR_LOG ... session_dir.c"). So each
// run gets a directory of its own, under one that this test program removes when it ends.
class LauncherSessions {
 public:
  LauncherSessions() {
    char name[] = "/tmp/vordex-mpirun-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    chmod(name, 01777);  // runs as nobody make theirs in it too
    base_ = name;
  }
  ~LauncherSessions() {
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
  }
  LauncherSessions(const LauncherSessions&) = delete;
  LauncherSessions& operator=(const LauncherSessions&) = delete;

  // In the child, before the exec: a directory of the run's own for the launcher's sessions.
  void give_this_run_its_own() const {
    if (base_.empty()) return;
    std::string name = base_ + "/run-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) setenv("OMPI_MCA_orte_tmpdir_base", name.c_str(), 1);
  }

 private:
  std::string base_;
};

const LauncherSessions launcher_sessions;

[[noreturn]] void exec_vordex(const std::vector<std::string>& args, const std::vector<std::string>& command) {
  std::vector<std::string> copies = command;
  if (copies.empty()) {
#ifdef VORDEX_EMULATOR
    std::istringstream emulator(VORDEX_EMULATOR);
    for (std::string word; emulator >> word;) copies.push_back(word);
#endif
    copies.push_back(VORDEX_BINARY);
  }
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Whatever the test runner was started with, the run gets the signals' plain meanings.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  launcher_sessions.give_this_run_its_own();
  // Nothing of the test runner's reaches the run but its three standard descriptors.
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Keeps the first processor the process may run on, alone.
void pin_to_one_cpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(123);
  std::size_t first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(123);
}

}  // namespace

RunResult run_vordex(const std::vector<std::string>& args, const RunOptions& options) {
  const int out = scratch_file(), err = scratch_file();
  int in = open("/dev/null", O_RDONLY);
  if (!options.stdin_bytes.empty()) {
    in = scratch_file();
    if (write(in, options.stdin_bytes.data(), options.stdin_bytes.size()) !=
        static_cast<ssize_t>(options.stdin_bytes.size()))
      throw std::runtime_error("cannot write standard input");
    lseek(in, 0, SEEK_SET);
  }
  int dead_pipe[2] = {-1, -1};
  if (options.stdout_reader_gone) {
    if (pipe(dead_pipe) != 0) throw std::runtime_error("pipe failed");
    close(dead_pipe[0]);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    int child_out = out;
    if (!options.stdout_path.empty()) child_out = open(options.stdout_path.c_str(), O_WRONLY);
    if (options.stdout_reader_gone) child_out = dead_pipe[1];
    dup2(child_out, 1);
    dup2(err, 2);
    dup2(in, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(121);
    if (options.as_nobody && geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(122);
    apply_limits(options.limits);
    set_threads(options.threads);
    if (options.one_cpu) pin_to_one_cpu();
    for (int fd : options.closed) close(fd);
    // The alarm outlives the exec; a run that hangs ends with SIGALRM's status.
    if (options.timeout_seconds > 0) alarm(options.timeout_seconds);
    exec_vordex(args, options.command);
  }
  close(in);
  if (options.stdout_reader_gone) close(dead_pipe[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  RunResult r{slurp(out), without_launcher_notes(slurp(err)),
              WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus)};
  close(out);
  close(err);
  return r;
}

HeldRun start_held(const std::vector<std::string>& args, const std::string& cwd, std::size_t room,
                   const std::vector<Limit>& limits, const std::string& threads) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The kernel may round the size up and returns what it really set, so the filler is worked out
  // from that. With 4096 bytes and a room of 100, 3996 bytes go in first; room must not exceed the
  // capacity, or the subtraction wraps.
  const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::size_t filler = static_cast<std::size_t>(capacity) - room;
  const std::string bytes(filler, '#');
  if (write(fds[1], bytes.data(), filler) != static_cast<ssize_t>(filler))
    throw std::runtime_error("cannot fill the pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (chdir(cwd.c_str()) != 0) _exit(121);
    apply_limits(limits);
    set_threads(threads);
    exec_vordex(args, {});
  }
  // While this process kept a writing end, finish would never see the end of the output.
  close(fds[1]);
  return {pid, fds[0], filler};
}

// Returns the bare process id; the caller must reap it.
int start_unheld(const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (chdir(cwd.c_str()) != 0) _exit(121);
    set_threads({});
    exec_vordex(args, command);
  }
  return pid;
}

std::string run_on_terminal(const std::vector<std::string>& args, const std::string& cwd, unsigned columns,
                            const std::vector<std::string>& lines, int pause_ms) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no terminal");
  const winsize size{24, static_cast<unsigned short>(columns), 0, 0};
  ioctl(master, TIOCSWINSZ, &size);
  const std::string slave = ptsname(master);
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    const int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int null = open("/dev/null", O_WRONLY);
    if (terminal < 0 || null < 0) _exit(120);
    // Bytes as the program wrote them: no line end turned into two.
    termios modes{};
    tcgetattr(terminal, &modes);
    cfmakeraw(&modes);
    tcsetattr(terminal, TCSANOW, &modes);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(terminal, 2);
    if (chdir(cwd.c_str()) != 0) _exit(121);
    set_threads({});
    exec_vordex(args, {});
  }
  close(in[0]);
  std::string shown;
  const auto drain = [&] {
    char buf[4096];
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<std::size_t>(n));
    }
  };
  for (const std::string& line : lines) {
    if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    for (int waited = 0; waited < pause_ms; waited += 10) {
      drain();
      usleep(10000);
    }
  }
  close(in[1]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    drain();
    usleep(10000);
  }
  drain();
  close(master);
  return shown;
}

StreamedRun start_streamed(const std::vector<std::string>& args, const std::string& cwd) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (chdir(cwd.c_str()) != 0) _exit(121);
    set_threads({});
    // The child's spare pipe ends vanish at the exec. If it kept in[1], it would hold its own
    // input open and never see the end of it.
    exec_vordex(args, {});
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

namespace {
std::string shown_so_far;  // what read_until has read of the one streamed run under way
}  // namespace

std::string read_until(StreamedRun& run, const std::string& text, int seconds) {
  const auto ends_with_text = [&] {
    return shown_so_far.size() >= text.size() &&
           shown_so_far.compare(shown_so_far.size() - text.size(), text.size(), text) == 0;
  };
  // Only polls that find nothing count towards the time, 10 ms each, so 2 seconds means 200 idle
  // polls. The text has to be the very end of what has been read; the end of the output stops the
  // wait early.
  for (int waited_ms = 0; !ends_with_text() && waited_ms < seconds * 1000;) {
    pollfd p{run.out, POLLIN, 0};
    if (poll(&p, 1, 10) == 0) {
      waited_ms += 10;
      continue;
    }
    char buf[4096];
    const ssize_t n = read(run.out, buf, sizeof buf);
    if (n <= 0) break;
    shown_so_far.append(buf, static_cast<std::size_t>(n));
  }
  return shown_so_far;
}

RunResult finish(StreamedRun& run) {
  // Has to come before the reading: a run still waiting for input would never close its output.
  // The exchange below empties the buffer for the next streamed run.
  close(run.in);
  std::string out = std::exchange(shown_so_far, {});
  char buf[65536];
  for (ssize_t n; (n = read(run.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(run.out);
  int wstatus = 0;
  waitpid(run.pid, &wstatus, 0);
  return {out, "", WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus)};
}

// Looks up the kernel function the process sleeps in, as /proc reports it, up to 1000 times at 5
// ms intervals, so about five seconds before it throws.
void wait_until_held(const HeldRun& run) {
  const std::string wchan = "/proc/" + std::to_string(run.pid) + "/wchan";
  for (int i = 0; i < 1000; ++i) {
    if (read_file(wchan).find("pipe_write") != std::string::npos) return;
    usleep(5000);
  }
  throw std::runtime_error("the run never stopped at its output");
}

RunResult finish(HeldRun& run) {
  std::string out;
  char buf[65536];
  // Draining the pipe is what lets the held run go on, so it must come before waitpid.
  for (ssize_t n; (n = read(run.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(run.out);
  int wstatus = 0;
  waitpid(run.pid, &wstatus, 0);
  // Cuts off the test's own filler; the min keeps substr from throwing should less than that have
  // been read.
  return {out.substr(std::min(run.filler, out.size())), "",
          WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus)};
}

std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

bool running_as_root() { return geteuid() == 0; }

}  // namespace vordex::test
