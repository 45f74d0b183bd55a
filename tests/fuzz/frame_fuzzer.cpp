// Any bytes from a page after the handshake, in both framings, delivered in pieces of varying
// sizes (short reads are where readers break): the real message readers must end on them without
// crashing, hanging or holding more than their bounds allow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/message_reader.h"

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

// The first input bytes choose the framing and the read sizes; the rest is the stream.
struct Plan {
  bool hixie = false;
  bool tls = false;
  std::string_view sizes;
  std::string_view stream;
};

Plan MakePlan(const std::uint8_t* data, std::size_t size) {
  Plan plan;
  plan.hixie = (data[0] & 1) != 0;
  plan.tls = (data[0] & 2) != 0;
  const std::size_t sizeBytes = std::min<std::size_t>(1 + (data[0] >> 4), size - 1);
  plan.sizes = {reinterpret_cast<const char*>(data + 1), sizeBytes};
  plan.stream = {reinterpret_cast<const char*>(data + 1 + sizeBytes), size - 1 - sizeBytes};
  return plan;
}

// A read never brings more than the reader asks for, and often less: as the pump does it.
std::size_t NextPieceSize(const Plan& plan, std::size_t turn, std::size_t wanted) {
  const std::size_t choice = plan.sizes.empty() ? 0 : static_cast<unsigned char>(plan.sizes[turn % plan.sizes.size()]);
  const std::size_t size = choice == 0 ? wanted : 1 + (choice * 37) % wanted;
  return std::min(size, wanted);
}

template <typename Reader>
void Drive(Reader& reader, const Plan& plan, MessageBudget& budget) {
  std::size_t at = 0;
  for (std::size_t turn = 0; at < plan.stream.size(); ++turn) {
    const std::size_t wanted = reader.Wanted();
    if (wanted == 0) __builtin_trap();  // the pump would read nothing for ever
    const std::size_t size = std::min(NextPieceSize(plan, turn, wanted), plan.stream.size() - at);
    std::size_t used = 0;
    const ReadEvent event = reader.Feed(plan.stream.substr(at, size), used);
    if (used > size) __builtin_trap();
    if (used == 0 && event == ReadEvent::kNeedMore) __builtin_trap();  // no progress
    at += used;
    if (budget.InUse() > budget.Limit()) __builtin_trap();
    if (event == ReadEvent::kMessage && reader.Message().size() > MaxMessageBytes()) __builtin_trap();
    if (event == ReadEvent::kFail || event == ReadEvent::kClose) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  const Plan plan = MakePlan(data, size);
  MessageBudget budget(64 * 1024);
  {
    if (plan.hixie) {
      HixieReader reader(BudgetShare(&budget, 0));
      Drive(reader, plan, budget);
    } else {
      Rfc6455Reader reader(plan.tls, BudgetShare(&budget, 0));
      Drive(reader, plan, budget);
    }
  }
  if (budget.InUse() != 0) __builtin_trap();  // every byte comes back with the reader
  return 0;
}
