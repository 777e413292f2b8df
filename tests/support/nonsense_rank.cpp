// A rank of a vordex-mpi job that answers every run of files with what a broken, foreign or
// lying peer would send: bytes that mean nothing, or (given a lie) well-formed results that no
// reading could give ("marks": 2^40 marks for a file of 10 bytes; "mark-over": 2, one more
// than such a file gives; "opened": a file opened that has no status; "huge": 2^60 bytes read,
// with the marks that many give; "size-under", "size-edge" and "size-over": 64 MiB less one
// byte, 64 MiB and one byte more, the most a rank's word alone is taken for), or that say the
// rank ran out of memory ("memory"), or nothing at all ("silent"), as a rank cut off by the
// network. Rank 0 must end the job, not take them for outcomes, nor wait for ever.

#include <mpi.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/mpi_readers.h"
#include "scan/file_crc.h"

namespace {

void put_u8(std::string& m, unsigned v) { m += static_cast<char>(v); }
void put_u64(std::string& m, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) m += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t take_u64(std::string_view bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && at + i < bytes.size(); ++i)
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// The outcomes' and kinds' numbers as the messages carry them.
constexpr unsigned CHECKSUMMED = 0, CANNOT_OPEN = 3, OUT_OF_MEMORY = 6, REGULAR = 0;

// The size a lie claims a file has (10 bytes unless said).
std::uint64_t claimed_size(std::string_view lie) {
  if (lie == "huge") return std::uint64_t{1} << 60;
  if (lie == "size-under") return (std::uint64_t{64} << 20) - 1;
  if (lie == "size-edge") return std::uint64_t{64} << 20;
  if (lie == "size-over") return (std::uint64_t{64} << 20) + 1;
  return 10;
}

// A result for each file of the run: outcome, hand-back, crc, status (whether, kind, size,
// device, inode), exists, unreachable, fallback used, opened, marks, error text, error.
std::string lying_answer(std::string_view lie, std::uint64_t count) {
  std::string m;
  put_u8(m, 'R');
  put_u64(m, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const bool sized = lie == "huge" || lie == "size-under" || lie == "size-edge" || lie == "size-over";
    const bool marks = lie == "marks" || lie == "mark-over" || sized;
    put_u8(m, marks ? CHECKSUMMED : lie == "memory" ? OUT_OF_MEMORY : CANNOT_OPEN);
    put_u8(m, 0);
    put_u64(m, 0);
    put_u8(m, marks ? 1 : 0);
    put_u8(m, REGULAR);
    put_u64(m, marks ? claimed_size(lie) : 0);
    put_u64(m, 1);
    put_u64(m, i + 1);
    put_u8(m, 1);
    put_u8(m, 0);
    put_u8(m, 0);
    put_u8(m, lie == "memory" ? 0 : 1);
    put_u64(m, lie == "marks"       ? std::uint64_t{1} << 40
               : lie == "mark-over" ? 2
               : sized              ? vordex::marks_due(claimed_size(lie))
                                    : 0);
    put_u64(m, 0);
    put_u64(m, 0);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  // The start every rank takes part in: which ranks of the machine share its CPUs.
  vordex::ranks_on_these_processors();
  const std::string_view lie = argc > 1 ? argv[1] : "";
  int readers = 4;
  MPI_Gather(&readers, 1, MPI_INT, nullptr, 0, MPI_INT, 0, MPI_COMM_WORLD);
  // Ended by rank 0's abort of the job, or by its word to stop.
  for (;;) {
    MPI_Status status;
    MPI_Probe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    int size = 0;
    MPI_Get_count(&status, MPI_BYTE, &size);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    MPI_Recv(bytes.data(), size, MPI_BYTE, 0, status.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    // Rank 0's word to start, or to stop: then it is done, should it have had nothing to answer.
    if (status.MPI_TAG == 0) {
      if (bytes == "S") break;
      continue;
    }
    if (lie == "silent") continue;
    const std::string answer =
        lie.empty() || bytes.empty() || bytes[0] != 'J' ? std::string("R?") : lying_answer(lie, take_u64(bytes, 1));
    MPI_Send(answer.data(), static_cast<int>(answer.size()), MPI_BYTE, 0, status.MPI_TAG, MPI_COMM_WORLD);
  }
  MPI_Finalize();
}
