// vordex-mpi: vordex as one MPI job. Rank 0 runs vordex, console, list and status; every other
// rank reads the files rank 0 hands it. With one rank it is vordex.

#include <chrono>
#include <string>
#include <vector>

#include "cluster/mpi_readers.h"
#include "front/cli.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  // Before MPI starts threads of its own.
  vordex::os::bound_allocator_arenas();
  if (!vordex::start_mpi(&argc, &argv)) return 255;
  int status = 0;
  // Every rank reads the command line: rank 0 for its bound on replies before its run reads it
  // again, the others for what they serve.
  const std::vector<std::string> args = vordex::os::arguments(argc, argv);
  const vordex::Command command = vordex::read_command(args);
  const std::chrono::seconds reply_limit(command.options.rank_timeout);
  if (vordex::mpi_rank() == 0) {
    const vordex::RankLinksHandle links = vordex::link_ranks(reply_limit);
    vordex::Offload& ranks = vordex::offload_to_ranks(*links);
    status = vordex::vordex_main(argc, argv, ranks.readers() > 0 ? &ranks : nullptr);
    vordex::release_ranks(*links, status);
  } else {
    // A rank's readers as rank 0's -j says, as VORDEX_THREADS would.
    if (command.options.readers != 0) vordex::choose_readers(command.options.readers);
    vordex::serve_rank_zero(command.mode == vordex::Command::Mode::build ? command.list : std::string(),
                            command.options.directory, reply_limit);
  }
  vordex::end_mpi();
  return status;
}
