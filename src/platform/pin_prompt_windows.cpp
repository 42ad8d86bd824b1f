// placeholder, replaced below
#include "platform/pin_prompt.hpp"
namespace velora::platform {
Result<PinAnswer> askPin(const PinDialog&, const PinPromptOptions&) { return Error("PIN prompt: not yet"); }
}  // namespace velora::platform
