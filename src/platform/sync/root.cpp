/*
 * Hands the platform layer's state folder over to ravenquillRoot unchanged.
 */
#include "platform/sync/root.h"

#include "base/root.h"

std::string platformRoot()
{
    return ravenquillRoot();
}
