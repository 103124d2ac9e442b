#pragma once
// Owns an AtReply handed out by the AT channel, for the channel itself and the C++ code in this
// tree that sends commands through it. Not part of the C interface.
#include <memory>

#include "atchannel.h"

namespace atchannel {

struct ReplyDeleter {
    void operator()(AtReply* reply) const { at_response_free(reply); }
};
using ReplyPtr = std::unique_ptr<AtReply, ReplyDeleter>;

}  // namespace atchannel
