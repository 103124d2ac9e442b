#pragma once
// Owns an AtReply handed out by the AT channel.
#include <memory>

#include "atchannel.h"

namespace ostrel {

struct AtReplyDeleter {
    void operator()(AtReply* reply) const { at_response_free(reply); }
};
using AtReplyPtr = std::unique_ptr<AtReply, AtReplyDeleter>;

}  // namespace ostrel
