/*
 * Completes PipeListener as an empty class; destroying a PipeEnd just destroys its members.
 */
#include "platform/local_pipe.h"

namespace platform {

class PipeListener {};

PipeEnd::~PipeEnd() = default;

}  // namespace platform
