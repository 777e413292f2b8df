// A rank of a vordex-mpi job that answers every run of files with bytes that mean nothing, as
// a broken or foreign peer would: rank 0 must end the job, not take them for outcomes.

#include <mpi.h>

#include <string>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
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
    const char nonsense[] = "R?";
    MPI_Send(nonsense, 2, MPI_BYTE, 0, status.MPI_TAG, MPI_COMM_WORLD);
  }
  MPI_Finalize();
}
