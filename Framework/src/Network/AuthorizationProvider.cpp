/*
 * Defines the provider's virtual destructor out of line and nothing else.
 */
#include <VexalumaFramework/Network/AuthorizationProvider.h>

namespace Vexaluma::Network {

AuthorizationProvider::~AuthorizationProvider() = default;

} // namespace Vexaluma::Network
