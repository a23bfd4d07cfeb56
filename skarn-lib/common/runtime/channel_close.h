#pragma once

// Closing a bounded channel (channel.h) so that nobody is left waiting.
//
// Boost 1.81's close() drops every value still queued (a receive after it
// fails even while the buffer holds values) and leaves senders that wait for
// room waiting until the channel is destroyed. So a writer whose last values
// must arrive never closes: it queues an end marker its reader knows, and
// only the reader closes, with close() below.
namespace skarn::runtime {

// Closes the channel and wakes everyone who waits on it: receivers get
// nothing (channel_closed), senders waiting for room fail
// (channel_cancelled, with the channel closed when they resume: completions
// are posted). Queued values are dropped. The channel's own close() wakes
// the receivers only, and a cancel() after it takes the waiting senders for
// receivers; senders wait only while a receive would complete at once, and
// no receiver waits then, so they are cancelled first.
template <typename Ch>
void close(Ch& channel) {
  if (!channel.is_open()) return;
  if (channel.ready()) channel.cancel();
  channel.close();
}

}  // namespace skarn::runtime
