// What a POSIX file carries besides its descriptor: nothing, since a name opens relative to a
// directory's descriptor and every read goes through the descriptor's own position.
#pragma once

namespace vordex::os {

struct FileNative {};

}  // namespace vordex::os
