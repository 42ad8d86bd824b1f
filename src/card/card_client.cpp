#include "card/card_client.hpp"

namespace velora::card {

std::unique_ptr<ChangeWatch> CardClient::WatchChanges() { return nullptr; }

void CardClient::SetHeldListener(std::function<void(bool)>) {}

}  // namespace velora::card
