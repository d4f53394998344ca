// Any function id and argument bytes into both dispatchers, over the spy
// table: every call answers exactly one well-formed reply (tag 0, 1 or 3;
// a text after 1 and 3) and the argument buffer is freed.
//
// Input: byte 0 the function id, byte 1 the mode (bit 0: async) and the
// spare capacity behind the data (bits 1-4), the rest the arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bridge/call_handler.h"
#include "core/bridge/test_operations.h"
#include "core/common/utf8.h"

using namespace core::bridge;

namespace {

void check_reply(const std::vector<std::uint8_t>& reply) {
  if (reply.empty()) std::abort();
  const std::uint8_t tag = reply[0];
  if (tag == TAG_SUCCESS) return;
  if (tag != TAG_ERROR && tag != TAG_PANIC) std::abort();
  if (reply.size() < 5) std::abort();
  const std::string text = testing::reply_text(reply);
  if (text.size() + 5 != reply.size()) std::abort();
  if (!core::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static ReplyPoster* poster = [] {
    auto* p = new ReplyPoster;
    p->set(&testing::post_to_mailbox);
    return p;
  }();
  static CallHandler* handler =
      new CallHandler(testing::spy_operations(), 1, *poster);
  if (size < 2) return 0;
  testing::spy().reset();
  const std::int32_t id = data[0];
  const bool async = data[1] & 1;
  const std::size_t spare = (data[1] >> 1) & 15;
  const std::vector<std::uint8_t> args(data + 2, data + size);
  ArgumentBuffer buffer = testing::argument_buffer(args, spare);
  if (!async) {
    check_reply(testing::take_reply(handler->dispatch_sync(id, std::move(buffer))));
    return 0;
  }
  static std::int64_t port = 0;
  ++port;
  handler->dispatch_async(id, port, std::move(buffer));
  std::vector<std::uint8_t> reply = testing::mailbox().wait(port);
  check_reply(reply);
  {
    std::lock_guard lock(testing::mailbox().mu);
    if (testing::mailbox().messages[port].size() != 1) std::abort();
    testing::mailbox().messages.erase(port);
  }
  return 0;
}
