// What a held connection's socket tells without blocking: whether the peer has ended it.
#pragma once

namespace brenvo::net {

// Whether the peer ended the connection behind the descriptor (its close or a reset arrived) or sent
// bytes no request asked for, seen without blocking and without taking a byte. A device that
// restarted leaves the connection held for it in this state: a request sent on it would be taken by
// the kernel without a word and never reach the device. False for a closed descriptor (-1).
bool peer_ended(int fd);

}  // namespace brenvo::net
