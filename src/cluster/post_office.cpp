#include "cluster/post_office.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "console/fatal_error.h"

namespace vordex::mpi {

namespace {

// How long the post office sleeps between looks while replies are awaited and none comes: looking
// again sooner takes the CPU time of a rank's readers and its walk, on few cores, for replies
// that the runs kept under way on every rank do not need sooner.
constexpr auto AWAITING_PAUSE = std::chrono::microseconds(100);

}  // namespace

void put_u8(std::string& m, unsigned v) { m.push_back(static_cast<char>(v & 0xFF)); }
// Eight bytes in one append, and read in one go: a run's answer holds some of these for each
// of hundreds of files.
void put_u64(std::string& m, std::uint64_t v) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  m.append(bytes.data(), bytes.size());
}
void put_text(std::string& m, std::string_view text) {
  put_u64(m, text.size());
  m.append(text);
}

unsigned take_u8(Fields& f) {
  if (f.rest.empty()) {
    f.whole = false;
    return 0;
  }
  const auto v = static_cast<unsigned char>(f.rest.front());
  f.rest.remove_prefix(1);
  return v;
}
std::uint64_t take_u64(Fields& f) {
  if (f.rest.size() < 8) {
    f.rest = {};
    f.whole = false;
    return 0;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(f.rest[i])} << (8 * i);
  f.rest.remove_prefix(8);
  return v;
}
std::string take_text(Fields& f) {
  const std::uint64_t size = take_u64(f);
  if (size > f.rest.size()) {
    f.whole = false;
    return {};
  }
  std::string text(f.rest.substr(0, size));
  f.rest.remove_prefix(size);
  return text;
}

std::string_view reason_text(int rank, char (&buffer)[64]) {
  if (rank == NO_MEMORY) return OUT_OF_MEMORY;
  if (rank < 0) return "The MPI job failed\n";
  const int n = std::snprintf(buffer, sizeof buffer, "Lost rank %d of the MPI job\n", rank);
  return {buffer, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buffer) - 1))};
}

std::string lost_text(int rank) {
  char buffer[64];
  return std::string(reason_text(rank, buffer));
}

[[noreturn]] void abort_job(int rank) {
  constexpr std::string_view HEAD = "Fatal error: ";
  char buffer[64];
  const std::string_view reason = reason_text(rank, buffer);
  os::write_standard_error(HEAD.data(), HEAD.size());
  os::write_standard_error(reason.data(), reason.size());
  MPI_Abort(MPI_COMM_WORLD, 255);
  std::abort();
}

bool has_failed(const PostOffice& office) { return office.failed.load(std::memory_order_seq_cst) != NOT_FAILED; }

void fail(PostOffice& office, int rank) {
  int none = NOT_FAILED;
  if (office.failed.compare_exchange_strong(none, rank, std::memory_order_seq_cst)) office.on_failure(office.context);
}

std::uint32_t await_reply(PostOffice& office, Reply& reply, int rank) {
  std::uint32_t ready = reply.ready.load(std::memory_order_acquire);
  if (ready != AWAITED) return ready;
  const bool bounded = office.reply_limit.count() > 0;
  if (bounded) {
    const MutexLock guard(office.lock);
    office.awaits.push_back({&reply, rank, std::chrono::steady_clock::now() + office.reply_limit});
  }
  // A rank found late fails the office, whose failure ends every wait (on_failure).
  while ((ready = reply.ready.load(std::memory_order_acquire)) == AWAITED) os::wait_for_change(reply.ready, AWAITED);
  if (bounded) {
    const MutexLock guard(office.lock);
    const auto at = std::find_if(office.awaits.begin(), office.awaits.end(),
                                 [&](const PostOffice::Await& a) { return a.reply == &reply; });
    if (at != office.awaits.end()) office.awaits.erase(at);
  }
  return ready;
}

void post(PostOffice& office, Mail mail) {
  const MutexLock guard(office.lock);
  office.outbox.push_back(std::move(mail));
  office.posted.notify_one();
}

namespace {

// Sleeps up to `pause`, less if something is posted meanwhile: what this process sends waits
// for no pause.
void pause_unless_posted(PostOffice& office, std::chrono::microseconds pause) {
  const MutexLock guard(office.lock);
  const auto until = std::chrono::steady_clock::now() + pause;
  while (office.outbox.empty() && !office.closing)
    if (!office.posted.wait_until(office.lock, until)) break;
}

// The rank of a reply awaited past its due time, if any; looked at a few times a second.
int late_rank(PostOffice& office, std::chrono::steady_clock::time_point now) {
  const MutexLock guard(office.lock);
  const auto late = std::find_if(office.awaits.begin(), office.awaits.end(),
                                 [&](const PostOffice::Await& a) { return a.due <= now; });
  return late == office.awaits.end() ? NOT_FAILED : late->rank;
}

// Sends what is posted, each message kept until MPI is done with it, and hands on every
// message that arrives.
void run_rounds(PostOffice& office) {
  std::deque<Sending>& sending = office.sending;
  std::deque<Mail> taken;
  auto pause = std::chrono::microseconds(0);
  constexpr auto LOOK_FOR_LATE = std::chrono::milliseconds(100);
  auto next_look = std::chrono::steady_clock::now() + LOOK_FOR_LATE;
  for (;;) {
    if (has_failed(office)) return;
    if (office.reply_limit.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_look) {
        next_look = now + LOOK_FOR_LATE;
        const int late = late_rank(office, now);
        if (late != NOT_FAILED) return fail(office, late);
      }
    }
    bool closing;
    {
      const MutexLock guard(office.lock);
      // Nothing sent, nothing awaited and nothing posted: nothing can arrive but what a
      // message posted later asks for, so sleep until then (or a while, for the control tag).
      if (office.outbox.empty() && sending.empty() && office.awaited.load() == 0 && !office.closing &&
          pause >= std::chrono::microseconds(1000))
        office.posted.wait_until(office.lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
      taken.swap(office.outbox);
      closing = office.closing;
    }
    bool busy = !taken.empty();
    // Each request is tested until it completes, below, or the job ends: the checker cannot
    // follow one into the queue.
    // NOLINTBEGIN(clang-analyzer-optin.mpi.MPI-Checker)
    for (Mail& mail : taken) {
      sending.push_back({MPI_REQUEST_NULL, std::move(mail.bytes)});
      Sending& s = sending.back();
      if (MPI_Isend(s.bytes.data(), static_cast<int>(s.bytes.size()), MPI_BYTE, mail.rank, mail.tag, MPI_COMM_WORLD,
                    &s.request) != MPI_SUCCESS)
        return fail(office, mail.rank);
    }
    // NOLINTEND(clang-analyzer-optin.mpi.MPI-Checker)
    taken.clear();
    while (!sending.empty()) {
      int done = 0;
      if (MPI_Test(&sending.front().request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) return fail(office, MPI_FAILED);
      if (!done) break;
      sending.pop_front();
    }
    int arrived = 0;
    MPI_Status status;
    if (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status) != MPI_SUCCESS)
      return fail(office, MPI_FAILED);
    if (arrived) {
      int count = 0;
      MPI_Get_count(&status, MPI_BYTE, &count);
      Mail mail{status.MPI_SOURCE, status.MPI_TAG, std::string(static_cast<std::size_t>(std::max(count, 0)), '\0')};
      if (MPI_Recv(mail.bytes.data(), count, MPI_BYTE, mail.rank, mail.tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE) !=
          MPI_SUCCESS)
        return fail(office, mail.rank);
      office.deliver(office.context, mail);
      busy = true;
    }
    if (office.tend != nullptr && office.tend(office.context)) busy = true;
    if (has_failed(office)) return;
    if (closing && sending.empty() && !busy) {
      const MutexLock guard(office.lock);
      if (office.outbox.empty()) return;
    }
    // A reply is due within microseconds while files are read: look again soon then; when
    // nothing is awaited, less and less often.
    if (busy) {
      pause = std::chrono::microseconds(0);
    } else if (office.awaited.load() != 0) {
      pause = std::chrono::microseconds(0);
      pause_unless_posted(office, AWAITING_PAUSE);
    } else {
      pause = std::min(std::max(pause * 2, std::chrono::microseconds(1)), std::chrono::microseconds(1000));
      pause_unless_posted(office, pause);
    }
  }
}

void run_post_office(void* context) {
  PostOffice& office = *static_cast<PostOffice*>(context);
  try {
    run_rounds(office);
  } catch (const std::bad_alloc&) {
    // For a message, or to keep one: this process cannot take part any more.
    fail(office, NO_MEMORY);
  }
}

}  // namespace

bool open_post_office(PostOffice& office, void (*deliver)(void*, Mail&), void (*on_failure)(void*), void* context) {
  office.deliver = deliver;
  office.on_failure = on_failure;
  office.context = context;
  office.thread = os::start_thread(run_post_office, &office);
  return static_cast<bool>(office.thread);
}

void close_post_office(PostOffice& office) {
  {
    const MutexLock guard(office.lock);
    office.closing = true;
    office.posted.notify_one();
  }
  office.thread = os::Thread();  // joins it
}

}  // namespace vordex::mpi
