/*
 * Creates and frees registrations whose endpoint text lies in the same heap block, right behind
 * the object, which makes make() and intrusive_ptr_release() a matching pair of raw allocation and
 * destruction by hand.
 */
#include "push/registry/subscription.h"

#include <cstring>
#include <new>

namespace sunup::push {

// A million registrations are held at once: the standing must stay in padding.
static_assert(sizeof(void*) != 8 || sizeof(RegisteredSubscription) == 128);

RegistrationPtr RegisteredSubscription::make(const RegistrationId& id, std::string_view endpoint,
                                             const SubscriberKeys& keys, SharedLocations locations) {
  void* block = ::operator new(sizeof(RegisteredSubscription) + endpoint.size());
  auto* reg = new (block)
      RegisteredSubscription(id, static_cast<std::uint32_t>(endpoint.size()), keys, std::move(locations));
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!endpoint.empty())
    std::memcpy(static_cast<char*>(block) + sizeof(RegisteredSubscription), endpoint.data(), endpoint.size());
  // refs_ starts at 0; this pointer takes it to 1.
  return RegistrationPtr(reg);
}

void intrusive_ptr_release(const RegisteredSubscription* r) noexcept {
  // fetch_sub returns the count before the step, so 1 means the last holder let go.
  if (r->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  r->~RegisteredSubscription();
  ::operator delete(const_cast<RegisteredSubscription*>(r));
}

}  // namespace sunup::push
